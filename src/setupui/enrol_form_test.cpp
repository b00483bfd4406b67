#include "setupui/enrol_form.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tolvo::setupui {
namespace {

TEST(EnrolFormTest, TheRequestIsMadeOnlyFromACompleteForm) {
  // What the request carries; none: the form is refused and nothing is sent.
  struct Sent {
    std::string email, password, code, name;
  };
  struct Case {
    EnrolForm form;
    std::optional<Sent> sent;
  } cases[] = {
      {{"ana@quesna.es", "clave", "123456", "PC-1", true},
       Sent{"ana@quesna.es", "clave", "123456", "PC-1"}},
      {{" ana@quesna.es ", "clave", "123 456", "PC-1", false},
       Sent{"ana@quesna.es", "clave", "123456", "PC-1"}},
      {{"ana@quesna.es", "clave", " 12 34 56 ", "PC-1", true},
       Sent{"ana@quesna.es", "clave", "123456", "PC-1"}},
      {{"ana@quesna.es", "  con espacios  ", "123456", "PC-1", true},
       Sent{"ana@quesna.es", "  con espacios  ", "123456", "PC-1"}},
      {{"ana@quesna.es", "clave", "123456", "", true},
       Sent{"ana@quesna.es", "clave", "123456", ""}},
      {{"ana@quesna.es", "clave", "123456", "  Portátil de Ana ", true},
       Sent{"ana@quesna.es", "clave", "123456", "Portátil de Ana"}},
      {{"ana@quesna.es", "clave", "12345", "PC-1", true}, std::nullopt},
      {{"ana@quesna.es", "clave", "1234567", "PC-1", true}, std::nullopt},
      {{"ana@quesna.es", "clave", "123 4567", "PC-1", true}, std::nullopt},
      {{"ana@quesna.es", "clave", "", "PC-1", true}, std::nullopt},
      {{"   ", "clave", "123456", "PC-1", true}, std::nullopt},
      {{"ana@quesna.es", "", "123456", "PC-1", true}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code «" + c.form.code + "» email «" + c.form.email + "» password «" +
                 c.form.password + "»");
    auto r = enrolRequest(c.form, "pc-ana", "Debian GNU/Linux 12", "1.4.0");
    ASSERT_EQ(r.has_value(), c.sent.has_value());
    if (!r) continue;
    EXPECT_EQ(r->Email, c.sent->email);
    EXPECT_EQ(r->Password, c.sent->password);
    EXPECT_EQ(r->Code, c.sent->code);
    EXPECT_EQ(r->Name, c.sent->name);
    EXPECT_EQ(r->Hostname, "pc-ana");
    EXPECT_EQ(r->OS, "Debian GNU/Linux 12");
    EXPECT_EQ(r->Version, "1.4.0");
    EXPECT_EQ(r->Shared, c.form.shared);
    EXPECT_EQ(r->DeployKey, "");
  }
}

TEST(EnrolFormTest, TheInstallPageNamesTheDeviceTheServerReturned) {
  agent::Config cfg;
  cfg.Name = "Recepción";
  cfg.DeviceID = "d1";
  std::string sawDevice;
  Page p = installPage(cfg, "C:\\Program Files\\Tolvo Nirvel", [&](const agent::Config& c) {
    sawDevice = c.DeviceID;
    return std::vector<Step>{{"Copiando", {}}};
  });
  EXPECT_EQ(p.Title, "Tolvo Nirvel · Quesna Remote Support");
  EXPECT_EQ(p.Intro,
            "El equipo ya está dado de alta en la consola como «Recepción». Ahora se instala el "
            "servicio.");
  EXPECT_EQ(p.Dest, "C:\\Program Files\\Tolvo Nirvel");
  EXPECT_TRUE(p.Start);
  EXPECT_FALSE(p.AutoDone);
  EXPECT_FALSE(p.OnDone);
  EXPECT_TRUE(p.Options.empty());
  EXPECT_EQ(p.DoneHead, "Tolvo Nirvel está instalado");
  EXPECT_NE(p.DoneText.find("«Recepción»"), std::string::npos);
  ASSERT_EQ(p.Steps({}).size(), 1u);
  EXPECT_EQ(sawDevice, "d1");
}

// Hands outcomes over from the attempt's thread the way the window's loop would.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  void post() {
    std::lock_guard lock(mu);
    ++done;
    cv.notify_all();
  }
  void wait(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= n; });
  }
};

TEST(EnrolFormTest, AnAttemptAfterAFailureCarriesTheNewCode) {
  std::vector<std::string> codes;
  EnrolAttempt::EnrollFn enroll =
      [&](const agent::EnrollRequest& r) -> base::Result<agent::Config> {
    codes.push_back(r.Code);
    if (r.Code == "111111") return base::fail("el código de verificación no es válido");
    agent::Config c;
    c.Name = r.Name;
    return c;
  };
  EnrolAttempt attempt;
  Mailbox box;
  agent::EnrollRequest r;
  r.Code = "111111";
  r.Name = "PC";
  attempt.start(enroll, r, [&] { box.post(); });
  box.wait(1);
  auto first = attempt.take();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "el código de verificación no es válido");
  r.Code = "222222";
  attempt.start(enroll, r, [&] { box.post(); });
  box.wait(2);
  auto second = attempt.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "PC");
  EXPECT_EQ(codes, (std::vector<std::string>{"111111", "222222"}));
}

}  // namespace
}  // namespace tolvo::setupui

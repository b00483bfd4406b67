#include "privacy/priv_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "privacy/fake_privacy.h"

namespace tolvo::privacy {
namespace {

struct Fixture {
  std::shared_ptr<FakePrivacy> svc = std::make_shared<FakePrivacy>();
  std::vector<std::string> status;
  std::vector<std::string> lines;
  std::shared_ptr<PrivState> st = PrivState::make(
      svc, base::textLogger([this](std::string_view l) { lines.emplace_back(l); }),
      [this](const std::string& s) { status.push_back(s); }, "");
  // Two technicians and what each was sent outside of replies.
  int a = 0, b = 0;
  std::vector<base::Json> toA, toB;
  PeerSend sendA = [this](const base::Json& j) { toA.push_back(j); };
  PeerSend sendB = [this](const base::Json& j) { toB.push_back(j); };

  bool logged(std::string_view what) const {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.contains(what); });
  }
};

TEST(PrivState, TheUnionOfTwoTechniciansAndTheSecondLeaving) {
  Fixture f;
  EXPECT_EQ(f.st->setPrivacy(&f.a, f.sendA, true, false), privacyMessage({true, false}));
  EXPECT_EQ(f.svc->state(), std::pair(true, false));
  ASSERT_EQ(f.status.size(), 1u);
  EXPECT_EQ(f.status[0],
            "El técnico ha bloqueado el ratón y el teclado mientras trabaja. Para recuperarlos, "
            "pulsa Ctrl+Alt+Fin.");

  // Black alone implies block in the recorded wish.
  EXPECT_EQ(f.st->setPrivacy(&f.b, f.sendB, false, true), privacyMessage({true, true}));
  EXPECT_EQ(f.svc->state(), std::pair(true, true));
  ASSERT_EQ(f.status.size(), 2u);
  EXPECT_EQ(f.status[1],
            "El técnico está trabajando con la pantalla en negro. Para usar el equipo, pulsa "
            "Ctrl+Alt+Fin.");
  EXPECT_TRUE(f.logged("pantalla en negro y ratón y teclado bloqueados"));

  // The second leaves: the screen returns, input stays blocked, nothing new is shown.
  f.st->releasePrivacy(&f.b);
  EXPECT_EQ(f.svc->state(), std::pair(true, false));
  EXPECT_EQ(f.status.size(), 2u);

  // The first withdraws: everything off, and the user is told.
  EXPECT_EQ(f.st->setPrivacy(&f.a, f.sendA, false, false), privacyMessage({}));
  EXPECT_EQ(f.svc->state(), std::pair(false, false));
  ASSERT_EQ(f.status.size(), 3u);
  EXPECT_EQ(f.status[2], "Ya puedes volver a usar el ratón y el teclado.");
  EXPECT_TRUE(f.logged("privacidad quitada"));
  EXPECT_EQ(f.svc->escapeSet, 1);  // handed over once, on the earliest request
}

TEST(PrivState, BlackFailingFallsBackToBlockOnly) {
  Fixture f;
  const std::string why = "la pantalla en negro necesita Windows 10 (versión 2004) o posterior";
  f.svc->blackError = why;
  EXPECT_EQ(f.st->setPrivacy(&f.a, f.sendA, true, true), privacyMessage({true, false}, why));
  EXPECT_EQ(f.svc->state(), std::pair(true, false));
  EXPECT_EQ(f.st->applied(), (Wish{true, false}));
  ASSERT_EQ(f.status.size(), 1u);
  EXPECT_TRUE(f.status[0].starts_with("El técnico ha bloqueado"));
}

TEST(PrivState, ServiceRefusingEverythingReportsTheWishAndTheFailure) {
  Fixture f;
  f.svc->anyError = "Windows no deja bloquear el ratón y el teclado";
  // The reply carries the recorded wish, though nothing was applied.
  EXPECT_EQ(f.st->setPrivacy(&f.a, f.sendA, true, true),
            privacyMessage({true, false}, "Windows no deja bloquear el ratón y el teclado"));
  EXPECT_EQ(f.st->applied(), Wish{});
  EXPECT_TRUE(f.status.empty());
  f.st->releasePrivacy(&f.a);  // nothing was on: nothing to take off
  EXPECT_FALSE(f.logged("no se ha podido quitar la privacidad"));

  // A technician leaving while the service refuses to take it off: logged, still applied.
  f.svc->anyError.clear();
  (void)f.st->setPrivacy(&f.b, f.sendB, true, false);
  f.svc->anyError = "no se puede aplicar la privacidad";
  f.st->releasePrivacy(&f.b);
  EXPECT_TRUE(f.logged("no se ha podido quitar la privacidad"));
  EXPECT_EQ(f.st->applied(), (Wish{true, false}));
}

TEST(PrivState, EscapeTellsEveryWishingTechnicianAndALaterRequestAppliesAgain) {
  Fixture f;
  (void)f.st->setPrivacy(&f.a, f.sendA, true, false);
  (void)f.st->setPrivacy(&f.b, f.sendB, true, true);
  int c = 0;
  std::vector<base::Json> toC;
  (void)f.st->setPrivacy(
      &c, [&](const base::Json& j) { toC.push_back(j); }, false, false);

  f.svc->press();
  EXPECT_EQ(f.svc->state(), std::pair(false, false));
  const auto escaped =
      base::Json::parse(R"({"t":"privacy","block":false,"black":false,"escaped":true})");
  EXPECT_EQ(f.toA, std::vector{escaped});
  EXPECT_EQ(f.toB, std::vector{escaped});
  EXPECT_TRUE(toC.empty());  // never wished anything
  EXPECT_TRUE(f.logged("la persona del equipo ha recuperado el control"));
  EXPECT_TRUE(f.logged("teclas=Ctrl+Alt+Fin"));
  EXPECT_EQ(f.status.back(), "Ya puedes volver a usar el ratón y el teclado.");

  // Every wish is gone; asking again applies again.
  f.st->releasePrivacy(&f.a);
  EXPECT_EQ(f.st->setPrivacy(&f.a, f.sendA, true, false), privacyMessage({true, false}));
  EXPECT_EQ(f.svc->state(), std::pair(true, false));
}

TEST(PrivState, AskingTwiceChangesNothing) {
  Fixture f;
  (void)f.st->setPrivacy(&f.a, f.sendA, true, false);
  const auto calls = f.svc->calls.size();
  EXPECT_EQ(f.st->setPrivacy(&f.a, f.sendA, true, false), privacyMessage({true, false}));
  EXPECT_EQ(f.svc->calls.size(), calls);
  EXPECT_EQ(f.status.size(), 1u);
}

TEST(PrivState, WithoutAServiceTheMachineSaysSo) {
  auto st = PrivState::make(nullptr, nullptr, nullptr, "");
  int a = 0;
  EXPECT_FALSE(st->available());
  EXPECT_EQ(st->setPrivacy(&a, nullptr, true, true),
            privacyMessage({}, "este equipo no lo admite"));
  st->releasePrivacy(&a);  // nothing to do, nothing to fail
}

TEST(PrivState, TheEndOfTheSessionTakesPrivacyOffAndTheEscapeOutlivesItHarmlessly) {
  auto svc = std::make_shared<FakePrivacy>();
  {
    auto st = PrivState::make(svc, nullptr, nullptr, "Ctrl+Alt+End");
    int a = 0;
    (void)st->setPrivacy(&a, nullptr, true, true);
    EXPECT_EQ(svc->state(), std::pair(true, true));
  }
  EXPECT_EQ(svc->state(), std::pair(false, false));
  svc->press();  // the state is gone; the callback does nothing
}

TEST(PrivState, EscapeKeyText) {
  EXPECT_EQ(escapeKeyText(""), "Ctrl+Alt+Fin");
  EXPECT_EQ(escapeKeyText("Ctrl+Alt+End"), "Ctrl+Alt+End");
}

}  // namespace
}  // namespace tolvo::privacy

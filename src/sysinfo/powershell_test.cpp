// The PowerShell programs through a runner that answers as PowerShell would.
#include <gtest/gtest.h>

#include "sysinfo/powershell.h"

namespace tolvo::sysinfo {
namespace {

using namespace std::chrono_literals;

struct FakeRunner {
  std::vector<RunRequest> seen;
  RunOutput answer;
  Runner runner() {
    return [this](const RunRequest& r) {
      seen.push_back(r);
      return answer;
    };
  }
};

TEST(SlowQuery, RunsPowerShellWithItsLimitAndReadsTheObject) {
  FakeRunner fake;
  fake.answer.output =
      "{\"cpu\":\"AMD Ryzen 5 5600X 6-Core Processor \",\"ram\":34359738368,"
      "\"ramtype\":26,\"disks\":[],\"gpus\":[]}\r\n";
  const auto f = slowQueryWith(fake.runner());
  ASSERT_EQ(fake.seen.size(), 1u);
  const auto& r = fake.seen[0];
  EXPECT_TRUE(r.program.ends_with("\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  ASSERT_EQ(r.args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(r.args.begin(), r.args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command"}));
  EXPECT_EQ(r.args[5], kSlowQueryScript);
  EXPECT_EQ(r.limit, 25s);
  EXPECT_FALSE(r.withStderr);  // warnings on standard error would spoil the JSON
  EXPECT_EQ(f.cpu, "AMD Ryzen 5 5600X 6-Core Processor");
  EXPECT_EQ(f.ram, 34359738368u);
  EXPECT_EQ(f.ramType, "DDR4");

  // A run that was killed at its limit leaves the slow facts empty, even with partial output.
  fake.answer.status = base::fail("no ha terminado en 25 s y se ha detenido");
  EXPECT_TRUE(slowQueryWith(fake.runner()).cpu.empty());
}

TEST(WolSetupRun, CleansTheOutputAndNamesEachFailure) {
  struct Case {
    const char* output;
    const char* runError;  // null: the run succeeded
    const char* detail;    // null: an error is expected
    const char* error;
  } cases[] = {
      {"\r\nEthernet (00-11-22-33-44-55): encendido por red activado\r\n"
       "Inicio rápido de Windows desactivado.\r\nLos cambios...\r\n\r\n",
       nullptr,
       "Ethernet (00-11-22-33-44-55): encendido por red activado\n"
       "Inicio rápido de Windows desactivado.\nLos cambios...",
       nullptr},
      {"No hay ninguna tarjeta de red física conectada.\r\nInicio rápido de Windows desactivado.",
       nullptr,
       "No hay ninguna tarjeta de red física conectada.\nInicio rápido de Windows desactivado.",
       nullptr},
      {" \r\n\t\r\n", nullptr, nullptr, "PowerShell no ha devuelto nada"},
      {"", nullptr, nullptr, "PowerShell no ha devuelto nada"},
      {"Set-ItemProperty : acceso denegado\r\n", "ha terminado con el código 1", nullptr,
       "PowerShell: Set-ItemProperty : acceso denegado"},
      {"\r\n", "no ha terminado en 75 s y se ha detenido", nullptr,
       "PowerShell: no ha terminado en 75 s y se ha detenido"},
      {"", "no se puede iniciar powershell.exe: El sistema no puede encontrar el archivo", nullptr,
       "PowerShell: no se puede iniciar powershell.exe: El sistema no puede encontrar el archivo"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.answer.output = c.output;
    if (c.runError) fake.answer.status = base::fail(c.runError);
    auto got = wolSetupWith(fake.runner());
    ASSERT_EQ(fake.seen.size(), 1u);
    EXPECT_EQ(fake.seen[0].limit, 75s);
    EXPECT_TRUE(fake.seen[0].withStderr);
    EXPECT_EQ(fake.seen[0].args.back(), kWolSetupScript);
    if (c.detail) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.detail);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(WolSetupScript, SaysWhatTheSummaryPromises) {
  const std::string s = kWolSetupScript;
  for (const char* piece :
       {"-Physical", "'Up'", "-WakeOnMagicPacket Enabled -NoRestart", "*WakeOnMagicPacket",
        "S5WakeOnLan", "WakeFromS5", "EnablePME", "powercfg /deviceenablewake", "encendido por red",
        "'activado'", "'la tarjeta no lo admite'", "'no se ha podido activar'",
        "No hay ninguna tarjeta de red física conectada.", "HiberbootEnabled",
        "Inicio rápido de Windows desactivado.",
        "Los cambios de la tarjeta se aplican en el próximo reinicio. Falta, además, que la "
        "BIOS/UEFI tenga activado Wake-on-LAN."}) {
    EXPECT_TRUE(s.contains(piece)) << piece;
  }
}

}  // namespace
}  // namespace tolvo::sysinfo

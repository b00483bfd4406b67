// The Linux preparation in a network namespace of the test's own, where the only interfaces are
// the loopback and a veth pair that is up: neither is a physical card.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "netinfo/private_network_test.h"
#include "sysinfo/wol_setup.h"

namespace tolvo::sysinfo {
namespace {

TEST(LinuxWolSetup, NoPhysicalCardUp) {
  netinfo::testing::inPrivateNetwork([]() -> std::string {
    const std::string want =
        "No hay ninguna tarjeta de red física conectada.\n"
        "Este equipo usa Linux: no tiene inicio rápido de Windows que desactivar.\n"
        "El encendido por red ya está activado en las tarjetas, pero algunos sistemas lo "
        "desactivan al arrancar según su configuración de red. Falta, además, que la "
        "BIOS/UEFI tenga activado Wake-on-LAN.";
    auto r = WolSetup();
    if (!r) return "error: " + r.error().text();
    if (*r != want) return "resumen inesperado:\n" + *r;
    return "";
  });
}

}  // namespace
}  // namespace tolvo::sysinfo

// The PowerShell side of the inventory and of the Wake-on-LAN preparation. The scripts only
// gather facts or change the adapters' power settings; nothing from outside goes into them.
#include "sysinfo/powershell.h"

#include <cstdlib>

#include "base/text.h"

namespace tolvo::sysinfo {

const char* const kSlowQueryScript = R"PS([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$ErrorActionPreference = 'SilentlyContinue'
$cpu = (Get-CimInstance Win32_Processor | Select-Object -First 1).Name
$ram = [uint64](Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory
$rt = [int]((Get-CimInstance Win32_PhysicalMemory | Select-Object -First 1).SMBIOSMemoryType)
$disks = @(Get-PhysicalDisk | ForEach-Object {
  [pscustomobject]@{ model = [string]$_.FriendlyName; media = [string]$_.MediaType;
                     bus = [string]$_.BusType; size = [uint64]$_.Size } })
$cls = 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}'
$keys = @(Get-ChildItem $cls | ForEach-Object { Get-ItemProperty $_.PSPath })
$gpus = @(Get-CimInstance Win32_VideoController | ForEach-Object {
  $name = [string]$_.Name
  $mem = [uint64]0
  foreach ($k in $keys) {
    if ($k.DriverDesc -ne $name) { continue }
    $q = $k.'HardwareInformation.qwMemorySize'
    if ($q) { $mem = [uint64]$q; break }
    $m = $k.'HardwareInformation.MemorySize'
    if ($m -is [byte[]]) { if ($m.Length -ge 4) { $mem = [uint64][BitConverter]::ToUInt32($m, 0) } }
    elseif ($m) { $mem = [uint64]$m }
    break
  }
  [pscustomobject]@{ name = $name; vendor = [string]$_.AdapterCompatibility;
                     ram = [uint64]$_.AdapterRAM; mem = $mem } })
[pscustomobject]@{ cpu = [string]$cpu; ram = $ram; ramtype = $rt; disks = $disks; gpus = $gpus } |
  ConvertTo-Json -Compress -Depth 4)PS";

const char* const kWolSetupScript = R"PS([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$ErrorActionPreference = 'SilentlyContinue'
$n = 0
foreach ($a in @(Get-NetAdapter -Physical | Where-Object { $_.Status -eq 'Up' })) {
  $n++
  Set-NetAdapterPowerManagement -Name $a.Name -WakeOnMagicPacket Enabled -NoRestart
  foreach ($kw in '*WakeOnMagicPacket', 'S5WakeOnLan', 'WakeFromS5', 'EnablePME') {
    if (Get-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $kw) {
      Set-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $kw -RegistryValue 1 -NoRestart
    }
  }
  powercfg /deviceenablewake "$($a.InterfaceDescription)" | Out-Null
  $w = [string](Get-NetAdapterPowerManagement -Name $a.Name).WakeOnMagicPacket
  $state = if ($w -eq 'Enabled') { 'activado' } elseif ($w -eq 'Unsupported') { 'la tarjeta no lo admite' } else { 'no se ha podido activar' }
  Write-Output ("{0} ({1}): encendido por red {2}" -f $a.Name, $a.MacAddress, $state)
}
if ($n -eq 0) { Write-Output 'No hay ninguna tarjeta de red física conectada.' }
$p = 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager\Power'
Set-ItemProperty -Path $p -Name HiberbootEnabled -Value 0 -Type DWord
Write-Output 'Inicio rápido de Windows desactivado.'
Write-Output 'Los cambios de la tarjeta se aplican en el próximo reinicio. Falta, además, que la BIOS/UEFI tenga activado Wake-on-LAN.')PS";

std::string powerShellPath() {
  const char* root = std::getenv("SystemRoot");
  std::string base = root && *root ? root : "C:\\Windows";
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::vector<std::string> powerShellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

SlowFacts slowQueryWith(const Runner& run) {
  if (!run) return {};
  RunOutput out = run(RunRequest{.program = powerShellPath(),
                                 .args = powerShellArgs(kSlowQueryScript),
                                 .limit = kSlowQueryLimit,
                                 .withStderr = false});
  if (!out.status) return {};
  return slowFactsFrom(out.output);
}

base::Result<std::string> wolSetupResult(const RunOutput& out) {
  std::string cleaned;
  cleaned.reserve(out.output.size());
  for (char c : out.output) {
    if (c != '\r') cleaned.push_back(c);
  }
  cleaned = std::string(base::trimSpace(cleaned));
  if (!out.status) {
    return base::fail("PowerShell: " + (cleaned.empty() ? out.status.error().text() : cleaned));
  }
  if (cleaned.empty()) return base::fail("PowerShell no ha devuelto nada");
  return cleaned;
}

base::Result<std::string> wolSetupWith(const Runner& run) {
  if (!run) return base::fail("PowerShell: no se puede ejecutar");
  return wolSetupResult(run(RunRequest{.program = powerShellPath(),
                                       .args = powerShellArgs(kWolSetupScript),
                                       .limit = kWolSetupLimit,
                                       .withStderr = true}));
}

}  // namespace tolvo::sysinfo

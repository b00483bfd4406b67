// The machine's facts on Windows: the slow ones from the PowerShell query, the fast ones from
// Windows calls on every request.
#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <windows.h>
#include <iphlpapi.h>
#include <lm.h>
#include <netioapi.h>

#include <algorithm>

#include "base/text.h"
#include "sysinfo/powershell.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {

namespace {

// Only ASCII a to z change; other bytes, including those of non-ASCII characters, pass through
// untouched whatever the locale.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

SlowFacts querySlowFacts() {
  return slowQueryWith(systemRunner());
}

// The two queries are independent: if one fails, its fields keep their defaults and the other's
// are still filled.
Identity identity() {
  Identity id;
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(name, &size)) id.host = upper(base::narrow(name));
  LPWSTR domain = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  if (::NetGetJoinInformation(nullptr, &domain, &status) == NERR_Success) {
    // For a machine outside a domain this name can be its workgroup, so a non-empty domain does
    // not prove membership; inDomain does.
    if (domain) id.domain = upper(base::narrow(domain));
    id.inDomain = status == NetSetupDomainName;
  }
  // Windows allocates this buffer, and it must be released here once the name has been copied.
  if (domain) ::NetApiBufferFree(domain);
  return id;
}

std::vector<Volume> volumes() {
  std::vector<Volume> out;
  wchar_t buf[512] = {};
  const DWORD n = ::GetLogicalDriveStringsW(512, buf);
  // 0 means failure, and a value above 512 is the length needed for a list that did not fit. Both
  // give an empty result.
  if (n == 0 || n > 512) return out;
  // The buffer holds strings one after another with an empty one at the end. For "C:\" the step is
  // 3 + 1 characters, past its NUL to the next root.
  for (const wchar_t* root = buf; *root; root += wcslen(root) + 1) {
    if (::GetDriveTypeW(root) != DRIVE_FIXED) continue;
    ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
    if (!::GetDiskFreeSpaceExW(root, &freeToCaller, &total, &totalFree) || total.QuadPart == 0) {
      continue;
    }
    // Zeroed buffers leave the label and file system empty if the call below fails, and the volume
    // is still listed.
    wchar_t label[261] = {}, fsName[261] = {};
    ::GetVolumeInformationW(root, label, 261, nullptr, nullptr, nullptr, fsName, 261);
    // "C:\" becomes "C:".
    std::string mount = base::narrow(root);
    while (!mount.empty() && mount.back() == '\\') mount.pop_back();
    out.push_back(Volume{.mount = mount,
                         .label = base::narrow(label),
                         .fs = base::narrow(fsName),
                         .total = total.QuadPart,
                         .free = totalFree.QuadPart});
  }
  return out;
}

std::vector<IfSample> sampleInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into size, and the next round allocates that
  // much. Adapters can appear between calls, so it may overflow again; after four tries the result
  // is empty.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  struct Kept {
    IfSample s;
    bool hardware = false;
  };
  std::vector<Kept> kept;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    MIB_IF_ROW2 row{};
    // The LUID is the key by which GetIfEntry2 finds the row.
    row.InterfaceLuid = a->Luid;
    if (::GetIfEntry2(&row) != NO_ERROR || row.MediaConnectState != MediaConnectStateConnected) {
      continue;
    }
    Kept k;
    k.hardware = row.InterfaceAndOperStatusFlags.HardwareInterface;
    k.s.index = row.InterfaceIndex;
    k.s.inBytes = row.InOctets;
    k.s.outBytes = row.OutOctets;
    k.s.info.name = a->FriendlyName ? base::narrow(a->FriendlyName) : std::string(a->AdapterName);
    k.s.info.desc = a->Description ? base::narrow(a->Description) : std::string();
    k.s.info.speed = std::max(row.TransmitLinkSpeed, row.ReceiveLinkSpeed);
    k.s.info.wireless = a->IfType == IF_TYPE_IEEE80211;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
      // Link-local 169.254.x.x addresses are left out, but the adapter stays, possibly with no
      // addresses.
      if (b[0] == 169 && b[1] == 254) continue;
      k.s.info.ips.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                             std::to_string(b[2]) + "." + std::to_string(b[3]));
    }
    kept.push_back(std::move(k));
  }
  // Filtering has to wait until all adapters are known. With a network card and a virtual adapter,
  // only the card is returned; with virtual adapters alone, all of them are.
  const bool anyHardware =
      std::any_of(kept.begin(), kept.end(), [](const Kept& k) { return k.hardware; });
  std::vector<IfSample> out;
  for (auto& k : kept) {
    if (!anyHardware || k.hardware) out.push_back(std::move(k.s));
  }
  return out;
}

}  // namespace tolvo::sysinfo

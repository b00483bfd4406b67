// Linux sources of the inventory that are worth reading apart from the system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {

// The memory type of the first populated module in a raw SMBIOS table (type 17 structures);
// nullopt when the table has none. A code without a name gives "".
std::optional<std::string> ramTypeFromDMI(std::string_view table);

// The realm named by sssd's configuration (ad_domain, krb5_realm, else the first
// "[domain/...]" section); empty when it names none.
std::string realmFromSssd(std::string_view conf);

// The physical disks of a /sys/block folder (block devices with a device behind them), by model.
std::vector<Disk> disksUnder(const std::filesystem::path& sysBlock);
// The graphics adapters of a /sys/class/drm folder, one per device.
std::vector<GPU> gpusUnder(const std::filesystem::path& drmClass, const std::string& ramType);

}  // namespace tolvo::sysinfo

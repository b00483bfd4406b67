#include <gtest/gtest.h>

#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {
namespace {

TEST(ClassifyGPU, Table) {
  struct Case {
    const char* name;
    const char* vendor;
    std::uint64_t memory;
    const char* kind;
  } cases[] = {
      {"Intel(R) Arc(TM) A770 Graphics", "Intel Corporation", 16ull << 30, "dedicada"},
      {"Intel(R) UHD Graphics 620", "Intel Corporation", 1ull << 30, "integrada"},
      {"Intel(R) Iris(R) Xe Graphics", "Intel Corporation", 2ull << 30, "integrada"},
      {"Microsoft Basic Display Adapter", "(Standard display types)", 0, "virtual"},
      {"AMD Radeon RX 6600", "Advanced Micro Devices, Inc.", 8ull << 30, "dedicada"},
      {"AMD Radeon(TM) Graphics", "Advanced Micro Devices, Inc.", 512ull << 20, "integrada"},
      {"AMD Radeon Pro W6800", "Advanced Micro Devices, Inc.", 32ull << 30, "dedicada"},
      {"NVIDIA GeForce RTX 3060", "NVIDIA", 12ull << 30, "dedicada"},
      // The virtual patterns win over a vendor name.
      {"VMware SVGA 3D", "VMware, Inc.", 128ull << 20, "virtual"},
      {"NVIDIA GRID Virtual GPU", "NVIDIA", 8ull << 30, "virtual"},
      {"Parsec Virtual Display Adapter", "Parsec Cloud, Inc.", 0, "virtual"},
      // Another vendor: by memory, with 1 GiB itself counting as dedicated.
      {"Matrox G200eW", "Matrox", 16ull << 20, "integrada"},
      {"Matrox G200eW", "Matrox", 1ull << 30, "dedicada"},
      {"", "", 0, "integrada"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyGPU(c.name, c.vendor, c.memory), c.kind) << c.name << " / " << c.memory;
  }
}

TEST(MemoryType, TableAndGaps) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {18, "DDR"},    {19, "DDR2"}, {24, "DDR3"},   {26, "DDR4"}, {29, "LPDDR3"},
      {30, "LPDDR4"}, {34, "DDR5"}, {35, "LPDDR5"}, {0, ""},      {2, ""},
      {20, ""},       {25, ""},     {27, ""},       {36, ""},     {-1, ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(memTypeName(code), name) << code;
}

TEST(SlowFacts, ReadsTheQueryOutput) {
  // PowerShell writes a list of one as a bare object and numbers sometimes as text.
  const auto f = slowFactsFrom(R"({"cpu":"  Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz  ",
      "ram":"17058988032","ramtype":26,
      "disks":[{"model":" Samsung SSD 970 ","media":"Unspecified","bus":"NVMe","size":500107862016},
               {"model":"ST1000","media":"0","bus":"SATA","size":1000204886016},
               {"model":"WD","media":"HDD","bus":"SATA","size":1}],
      "gpus":{"name":"Intel(R) UHD Graphics 620","vendor":"Intel Corporation",
              "ram":1073741824,"mem":0}})");
  EXPECT_EQ(f.cpu, "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
  EXPECT_EQ(f.ram, 17058988032u);
  EXPECT_EQ(f.ramType, "DDR4");
  ASSERT_EQ(f.disks.size(), 3u);
  EXPECT_EQ(f.disks[0].model, "Samsung SSD 970");
  EXPECT_EQ(f.disks[0].media, "SSD");
  EXPECT_EQ(f.disks[1].media, "");
  EXPECT_EQ(f.disks[2].media, "HDD");
  EXPECT_EQ(f.disks[0].size, 500107862016u);
  ASSERT_EQ(f.gpus.size(), 1u);
  EXPECT_EQ(f.gpus[0].memory, 1073741824u);  // the driver key's figure was 0
  EXPECT_EQ(f.gpus[0].kind, "integrada");
  EXPECT_EQ(f.gpus[0].memType, "comparte la memoria del sistema (DDR4)");

  // The driver key's figure wins over AdapterRAM (which WMI caps at 4 GiB); a dedicated
  // adapter has no memory type text, and an unknown memory type leaves the brackets out.
  const auto g = slowFactsFrom(R"({"ramtype":20,"gpus":[
      {"name":"NVIDIA GeForce RTX 3080","vendor":"NVIDIA","ram":4293918720,"mem":10737418240},
      {"name":"AMD Radeon(TM) Graphics","vendor":"Advanced Micro Devices, Inc.","ram":536870912}]})");
  ASSERT_EQ(g.gpus.size(), 2u);
  EXPECT_EQ(g.gpus[0].memory, 10737418240u);
  EXPECT_EQ(g.gpus[0].memType, "");
  EXPECT_EQ(g.gpus[1].memType, "comparte la memoria del sistema");
  EXPECT_EQ(g.ramType, "");
}

TEST(SlowFacts, OutputThatIsNotTheObjectGivesNothing) {
  for (const char* out : {"", "Get-CimInstance : acceso denegado", "[1,2]", "{\"cpu\":", "null"}) {
    const auto f = slowFactsFrom(out);
    EXPECT_TRUE(f.cpu.empty() && f.ram == 0 && f.disks.empty() && f.gpus.empty()) << out;
  }
  // A member of the wrong type is left empty; the rest still counts.
  const auto f = slowFactsFrom(R"({"cpu":["x"],"ram":-5,"disks":"none","gpus":[7,{"name":"n"}]})");
  EXPECT_EQ(f.cpu, "");
  EXPECT_EQ(f.ram, 0u);
  EXPECT_TRUE(f.disks.empty());
  ASSERT_EQ(f.gpus.size(), 1u);
}

TEST(InfoJson, EmptyListsAreNullButInterfacesAnArray) {
  Info info;
  info.host = "PC-1";
  auto j = toJson(info);
  EXPECT_TRUE(j["volumes"].is_null());
  EXPECT_TRUE(j["disks"].is_null());
  EXPECT_TRUE(j["gpus"].is_null());
  EXPECT_TRUE(j["nets"].is_array());
  info.volumes.push_back({.mount = "C:", .label = "Sistema", .fs = "NTFS", .total = 10, .free = 4});
  NetIf eth;
  eth.name = "Ethernet";
  eth.speed = 1'000'000'000;
  eth.rx = 5;
  eth.ips = {"10.0.0.2"};
  info.nets.push_back(eth);
  j = toJson(info);
  EXPECT_EQ(j["volumes"][0]["mount"], "C:");
  EXPECT_EQ(j["volumes"][0]["free"], 4);
  EXPECT_EQ(j["nets"][0]["speed"], 1'000'000'000);
  EXPECT_EQ(j["nets"][0]["ips"][0], "10.0.0.2");
  EXPECT_EQ(j["nets"][0]["wireless"], false);
  for (const char* key : {"host", "domain", "inDomain", "os", "cpu", "ram", "ramType"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

}  // namespace
}  // namespace tolvo::sysinfo

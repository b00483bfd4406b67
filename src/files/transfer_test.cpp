#include "files/transfer.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/fake_channel.h"
#include "files/names.h"

namespace tolvo::files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(pathUtf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tolvo-transfer-" + newID());
    downloads_ = root_ / "Descargas" / "Tolvo";  // made by the first start
    ch_ = std::make_shared<MemoryChannel>();
    TransferHooks h;
    h.downloadsDir = downloads_;
    h.setStatus = [this](const std::string& s) {
      std::lock_guard lk(mu_);
      statuses_.push_back(s);
    };
    h.fileSaved = [this](const fs::path& p) { saved_.push_back(p); };
    t_ = std::make_shared<FileTransfer>(h, ch_);
  }
  void TearDown() override {
    t_.reset();
    fs::remove_all(root_);
  }
  void ctl(const FileCtl& c) { t_->onMessage(false, encodeFileCtl(c)); }
  void bin(std::string_view b) { t_->onMessage(true, b); }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  fs::path writeFile(const std::string& name, const std::string& content) {
    fs::create_directories(root_ / "src");
    auto p = root_ / "src" / utf8Path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path root_, downloads_;
  std::shared_ptr<MemoryChannel> ch_;
  std::shared_ptr<FileTransfer> t_;
  std::mutex mu_;
  std::vector<std::string> statuses_;
  std::vector<fs::path> saved_;
};

TEST(FileCtl, AllFiveKeysInOrder) {
  EXPECT_EQ(encodeFileCtl({.t = "end", .id = "ab"}),
            R"({"t":"end","id":"ab","name":"","size":0,"msg":""})");
  auto c = decodeFileCtl(R"({"t":"start","id":"x","name":"a.txt","size":12})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size, 12);
  EXPECT_FALSE(decodeFileCtl("not json"));
  EXPECT_FALSE(decodeFileCtl(R"({"t":"start","size":"12"})"));
}

// Each sequence ends with what the channel replied and what the folder holds: a finished file
// under its final name and never a temporary one.
TEST_F(TransferTest, IncomingSequences) {
  struct Step {
    bool binary;
    FileCtl c;
    std::string bytes;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> replies;  // "t:name-or-msg"
    std::vector<std::string> files;    // name=content
  } cases[] = {
      {"empty file",
       {{false, {.t = "start", .id = "1", .name = "vacío.txt", .size = 0}, ""},
        {false, {.t = "end", .id = "1"}, ""}},
       {"saved:vacío.txt"},
       {"vacío.txt="}},
      {"one byte short",
       {{false, {.t = "start", .id = "1", .name = "a.bin", .size = 3}, ""},
        {true, {}, "ab"},
        {false, {.t = "end", .id = "1"}, ""}},
       {"error:tamaño incorrecto (2 de 3 bytes)"},
       {}},
      {"end of another id is ignored",
       {{false, {.t = "start", .id = "1", .name = "a.bin", .size = 2}, ""},
        {true, {}, "a"},
        {false, {.t = "end", .id = "2"}, ""},
        {true, {}, "b"},
        {false, {.t = "end", .id = "1"}, ""}},
       {"saved:a.bin"},
       {"a.bin=ab"}},
      {"a second start discards the first",
       {{false, {.t = "start", .id = "1", .name = "primero.txt", .size = 5}, ""},
        {true, {}, "12345"},
        {false, {.t = "start", .id = "2", .name = "segundo.txt", .size = 2}, ""},
        {true, {}, "xy"},
        {false, {.t = "end", .id = "1"}, ""},
        {false, {.t = "end", .id = "2"}, ""}},
       {"saved:segundo.txt"},
       {"segundo.txt=xy"}},
      {"cancel without id stops the incoming file silently",
       {{false, {.t = "start", .id = "1", .name = "a.bin", .size = 2}, ""},
        {true, {}, "ab"},
        {false, {.t = "cancel"}, ""},
        {false, {.t = "end", .id = "1"}, ""}},
       {},
       {}},
      {"bytes without a start and foreign kinds are ignored",
       {{true, {}, "stray"},
        {false, {.t = "saved", .id = "1", .name = "x"}, ""},
        {false, {.t = "error", .id = "1", .msg = "x"}, ""},
        {false, {.t = "end", .id = "1"}, ""}},
       {},
       {}},
      {"the name is made safe",
       {{false, {.t = "start", .id = "7", .name = "..\\..\\con.txt", .size = 1}, ""},
        {true, {}, "z"},
        {false, {.t = "end", .id = "7"}, ""}},
       {"saved:_con.txt"},
       {"_con.txt=z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    ch_ = std::make_shared<MemoryChannel>();
    TransferHooks h;
    h.downloadsDir = downloads_;
    t_ = std::make_shared<FileTransfer>(h, ch_);
    for (const auto& s : c.steps) {
      if (s.binary) {
        bin(s.bytes);
      } else {
        ctl(s.c);
      }
    }
    std::vector<std::string> replies;
    for (const auto& r : ch_->controls()) {
      replies.push_back(r.t + ":" + (r.t == "saved" ? r.name : r.msg));
      EXPECT_EQ(r.id, c.steps.front().c.t == "start" ? r.id : r.id);
    }
    EXPECT_EQ(replies, c.replies);
    std::vector<std::string> files;
    for (const auto& n : listDir(downloads_)) files.push_back(n + "=" + slurp(downloads_ / utf8Path(n)));
    EXPECT_EQ(files, c.files);
  }
}

TEST_F(TransferTest, SavedUnderTheNextFreeNameAndTold) {
  fs::create_directories(downloads_);
  std::ofstream(downloads_ / "informe.pdf") << "old";
  ctl({.t = "start", .id = "a", .name = "informe.pdf", .size = 3});
  bin("new");
  ctl({.t = "end", .id = "a"});
  auto r = ch_->controls();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].t, "saved");
  EXPECT_EQ(r[0].id, "a");
  EXPECT_EQ(r[0].name, "informe (1).pdf");
  EXPECT_EQ(slurp(downloads_ / "informe.pdf"), "old");
  EXPECT_EQ(slurp(downloads_ / "informe (1).pdf"), "new");
  EXPECT_THAT(saved_, ElementsAre(downloads_ / "informe (1).pdf"));
  EXPECT_THAT(statuses(), ElementsAre("Recibiendo archivo del técnico: informe.pdf…",
                                      "Archivo recibido: informe (1).pdf\nEstá en tu carpeta "
                                      "Descargas\\Tolvo."));
}

TEST_F(TransferTest, AbortDeletesTheTemporaryFile) {
  ctl({.t = "start", .id = "a", .name = "x.bin", .size = 10});
  bin("12345");
  auto during = listDir(downloads_);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with(".tolvo-") && during[0].ends_with(".part") &&
              during[0].size() > 12 &&
              std::all_of(during[0].begin() + 7, during[0].end() - 5, ::isdigit))
      << during[0];
  t_->abort();
  EXPECT_TRUE(listDir(downloads_).empty());
}

TEST_F(TransferTest, DownloadsFolderThatCannotBeMadeIsReported) {
  fs::create_directories(root_);
  std::ofstream(root_ / "Descargas") << "a file where the folder should be";
  ctl({.t = "start", .id = "q", .name = "x.bin", .size = 1});
  auto r = ch_->controls();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].t, "error");
  EXPECT_EQ(r[0].id, "q");
  EXPECT_THAT(r[0].msg, HasSubstr("no se puede crear la carpeta"));
  bin("x");  // no file open: ignored
  EXPECT_EQ(ch_->controls().size(), 1u);
}

TEST_F(TransferTest, SendsTheFileInPiecesBetweenStartAndEnd) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content.push_back(static_cast<char>(i * 7));
  auto p = writeFile("datos.bin", content);
  ASSERT_TRUE(t_->sendFile(p));
  auto sent = ch_->sent();
  ASSERT_GE(sent.size(), 5u);
  auto start = decodeFileCtl(sent.front().data);
  EXPECT_EQ(start->t, "start");
  EXPECT_EQ(start->name, "datos.bin");
  EXPECT_EQ(start->size, 40000);
  EXPECT_EQ(start->id.size(), 16u);
  auto end = decodeFileCtl(sent.back().data);
  EXPECT_EQ(end->t, "end");
  EXPECT_EQ(end->id, start->id);
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].binary);
    EXPECT_LE(sent[i].data.size(), kChunk);
  }
  EXPECT_EQ(ch_->bytes(), content);
  EXPECT_EQ(t_->sending(), "");
}

TEST_F(TransferTest, SendFailuresAreReturned) {
  auto missing = t_->sendFile(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
  EXPECT_EQ(ch_->sent().size(), 0u);
  auto p = writeFile("a.bin", std::string(50000, 'a'));
  ch_->failAfter = 2;  // start and one piece
  EXPECT_EQ(t_->sendFile(p).error().text(), "envío fallido");
  ch_->close();
  EXPECT_EQ(t_->sendFile(p).error().text(), "no hay conexión con el técnico");
}

// The sender holds back while the buffer is above 4 MiB, and a peer that closes meanwhile ends
// it with the closed-connection text.
TEST_F(TransferTest, BackPressureWaitsAndEndsWhenThePeerCloses) {
  auto p = writeFile("big.bin", std::string(100000, 'b'));
  ch_->buffered = kBufferLimit + 1;
  base::Result<void> result;
  std::thread th([&] { result = t_->sendFile(p); });
  ASSERT_TRUE(ch_->waitSent(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(ch_->sent().size(), 1u) << "a piece went out above the limit";
  // Two pieces bring the buffer to the limit, which is not above it, so a third still goes and
  // the fourth waits.
  ch_->grow = true;
  ch_->buffered = kBufferLimit - 2 * kChunk;
  ASSERT_TRUE(ch_->waitSent(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(ch_->sent().size(), 4u);
  ch_->close();
  th.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "conexión cerrada");
}

TEST_F(TransferTest, CancelStopsOnlyTheTransferItNames) {
  auto p = writeFile("big.bin", std::string(100000, 'b'));
  // An incoming file alongside.
  ctl({.t = "start", .id = "in", .name = "x.bin", .size = 1});
  ch_->buffered = kBufferLimit + 1;
  base::Result<void> result;
  std::thread th([&] { result = t_->sendFile(p); });
  ASSERT_TRUE(ch_->waitSent(1));
  std::string out = t_->sending();
  ASSERT_EQ(out.size(), 16u);
  ctl({.t = "cancel", .id = ""});  // the incoming one only
  EXPECT_EQ(t_->sending(), out);
  EXPECT_TRUE(listDir(downloads_).empty());
  ctl({.t = "cancel", .id = out});
  ch_->buffered = 0;
  th.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "el técnico ha cancelado el envío");
  for (const auto& c : ch_->controls()) EXPECT_NE(c.t, "end");
  EXPECT_EQ(t_->sending(), "");
}

TEST_F(TransferTest, TheSendersOwnEndStopsTheSend) {
  auto p = writeFile("big.bin", std::string(100000, 'b'));
  ch_->buffered = kBufferLimit + 1;
  std::stop_source stop;
  base::Result<void> result;
  std::thread th([&] { result = t_->sendFile(p, stop.get_token()); });
  ASSERT_TRUE(ch_->waitSent(1));
  stop.request_stop();
  th.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "conexión cerrada");
  EXPECT_TRUE(ch_->open());  // the channel itself stays
}

// A clock that moves 400 ms at every look: progress may show on every third piece at most.
class SteppingClock final : public base::TimeSource {
 public:
  std::chrono::steady_clock::time_point now() override {
    t_ += std::chrono::milliseconds(400);
    return t_;
  }
  bool sleep(std::chrono::nanoseconds, std::stop_token st) override { return !st.stop_requested(); }

 private:
  std::chrono::steady_clock::time_point t_{};
};

TEST_F(TransferTest, ProgressAtMostOnceASecond) {
  TransferHooks h;
  h.downloadsDir = downloads_;
  h.clock = std::make_shared<SteppingClock>();
  h.setStatus = [this](const std::string& s) { statuses_.push_back(s); };
  t_ = std::make_shared<FileTransfer>(h, ch_);
  auto p = writeFile("p.bin", std::string(kChunk * 9, 'p'));
  ASSERT_TRUE(t_->sendFile(p));
  // Looks at 0.4 s (start), then 0.8, 1.2, 1.6 (shown), 2.0, 2.4, 2.8 (shown), ...
  EXPECT_THAT(statuses(), ElementsAre("Enviando p.bin… 33 %", "Enviando p.bin… 66 %",
                                      "Enviando p.bin… 100 %"));
}

TEST_F(TransferTest, SendPathsRefusesFoldersAndSendsTheRestToEveryTarget) {
  auto a = writeFile("a.txt", "AAA");
  auto b = writeFile("b.txt", "BB");
  fs::create_directories(root_ / "carpeta");
  auto ch2 = std::make_shared<MemoryChannel>();
  auto t2 = std::make_shared<FileTransfer>(TransferHooks{}, ch2);
  std::vector<std::jthread> tasks;
  auto spawn = [&](std::function<void(std::stop_token)> f) {
    tasks.emplace_back([f = std::move(f)] { f({}); });
    return true;
  };
  auto show = [this](const std::string& s) {
    std::lock_guard lk(mu_);
    statuses_.push_back(s);
  };
  sendPaths({pathUtf8(a), pathUtf8(root_ / "carpeta"), pathUtf8(root_ / "nada"), pathUtf8(b)},
            {t_, t2}, nullptr, show, spawn);
  tasks.clear();
  EXPECT_THAT(statuses(),
              ElementsAre("Las carpetas no se pueden enviar: comprímelas primero (carpeta).",
                          "Enviado al técnico: a.txt, b.txt"));
  EXPECT_EQ(ch_->bytes(), "AAABB");
  EXPECT_EQ(ch2->bytes(), "AAABB");

  // The earliest failure ends the batch: the second target is gone, so b.txt never leaves.
  statuses_.clear();
  auto ch3 = std::make_shared<MemoryChannel>();
  ch2->close();
  auto t3 = std::make_shared<FileTransfer>(TransferHooks{}, ch3);
  sendPaths({pathUtf8(a), pathUtf8(b)}, {t3, t2}, nullptr, show, spawn);
  tasks.clear();
  EXPECT_THAT(statuses(), ElementsAre("No se ha podido enviar a.txt: no hay conexión con el técnico"));
  EXPECT_EQ(ch3->bytes(), "AAA");

  statuses_.clear();
  sendPaths({pathUtf8(a)}, {}, nullptr, show, spawn);
  sendPaths({pathUtf8(root_ / "nada")}, {t_}, nullptr, show, spawn);
  EXPECT_TRUE(tasks.empty());
  EXPECT_THAT(statuses(), ElementsAre("Aún no hay ningún técnico conectado para enviarle archivos."));
}

}  // namespace
}  // namespace tolvo::files

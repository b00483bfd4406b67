#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "fsmgr/fs_test_util.h"

namespace tolvo::fsmgr::testing {
namespace {

namespace fs = std::filesystem;

using Listing = FsFixture;

TEST_F(Listing, CapsAtFiveThousandWithFoldersFirstAndNamesFolded) {
  const std::string big = dir + "/big";
  fs::create_directories(big + "/zz-carpeta");
  for (int i = 0; i < 4999; ++i) writeFile(fmt::format("{}/f{:05}.txt", big, i), "");
  writeFile(big + "/AAA.txt", "x");
  send({{"op", "list"}, {"id", 7}, {"path", big}});
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 7);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["path"], big);
  EXPECT_EQ((*r)["parent"], dir);
  ASSERT_EQ((*r)["entries"].size(), 5000u);
  EXPECT_EQ((*r)["entries"][0]["name"], "zz-carpeta");
  EXPECT_EQ((*r)["entries"][0]["dir"], true);
  EXPECT_EQ((*r)["entries"][1]["name"], "AAA.txt");
  EXPECT_EQ((*r)["entries"][1]["size"], 1);
  // 5,001 items: the last file falls off.
  EXPECT_EQ((*r)["entries"][4999]["name"], "f04997.txt");
}

// A listing larger than the technician's side accepts comes cut to what fits, still in order
// and marked truncated, rather than never.
TEST_F(Listing, ALongListingIsCutToTheChannelsLargestMessage) {
  const std::string big = dir + "/" + std::string(100, 'c');
  fs::create_directories(big);
  for (int i = 0; i < 3000; ++i) {
    writeFile(fmt::format("{}/informe-trimestral-del-departamento-{:05}.txt", big, i), "");
  }
  for (std::size_t limit : {std::size_t(262144), std::size_t(65536)}) {
    maxText = limit;
    send({{"op", "list"}, {"id", 1}, {"path", big}});
    auto msg = out.pop();
    ASSERT_TRUE(msg);
    EXPECT_LE(msg->data.size(), limit);
    auto r = base::parseJson(msg->data);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["truncated"], true);
    EXPECT_GT((*r)["entries"].size(), limit / 2 / 300);
    EXPECT_EQ((*r)["entries"][0]["name"], "informe-trimestral-del-departamento-00000.txt");
  }
}

TEST_F(Listing, EntriesCarryLinksHiddenTimesAndParent) {
  const std::string d = dir + "/d";
  fs::create_directories(d + "/sub");
  writeFile(d + "/b.txt", "12345");
  writeFile(d + "/.oculto", "");
  writeFile(d + "/Ñandú", "");
  fs::create_directory_symlink(d + "/sub", d + "/enlace");
  fs::create_symlink(d + "/nada", d + "/roto");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/b.txt").c_str(), times, 0), 0);

  send({{"op", "list"}, {"id", 1}, {"path", d + "/"}});
  auto r = reply();
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (auto& e : (*r)["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"enlace", "sub", ".oculto", "b.txt", "roto", "Ñandú"}));
  auto& entries = (*r)["entries"];
  EXPECT_EQ(entries[0]["dir"], true);
  EXPECT_EQ(entries[0]["path"], d + "/enlace");
  EXPECT_EQ(entries[2]["hidden"], true);
  EXPECT_FALSE(entries[3].contains("hidden"));
  EXPECT_EQ(entries[3]["mtime"], 1700000000123LL);
  EXPECT_EQ(entries[3]["size"], 5);
  EXPECT_EQ(entries[4]["dir"], false);
  EXPECT_EQ((*r)["parent"], dir);
  EXPECT_EQ((*r)["truncated"], false);

  // An empty folder is an empty array; a root has no parent; a missing folder has its text.
  send({{"op", "list"}, {"id", 2}, {"path", d + "/sub"}});
  auto empty = reply();
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["entries"].is_array());
  EXPECT_TRUE((*empty)["entries"].empty());
  send({{"op", "list"}, {"id", 3}, {"path", "/"}});
  auto root = reply();
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["parent"], "");
  send({{"op", "list"}, {"id", 4}, {"path", d + "/no-hay"}});
  auto missing = reply();
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["ok"], false);
  EXPECT_EQ((*missing)["error"], "no existe (puede que se haya borrado o movido)");
  EXPECT_FALSE(missing->contains("end"));
  EXPECT_TRUE(hasStatus("Ana está viendo los archivos de este equipo."));
}

TEST_F(Listing, RootsComeFromThePlatformWithTheSeparator) {
  send({{"op", "roots"}, {"id", 1}});
  auto none = reply();
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["roots"].is_array());
  EXPECT_TRUE((*none)["roots"].empty());
  roots = {{"Documentos", dir, "folder", "", 0, 0}, {"/", "/", "drive", "raíz", 5, 10}};
  send({{"op", "roots"}, {"id", 2}});
  auto two = reply();
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["sep"], "/");
  ASSERT_EQ((*two)["roots"].size(), 2u);
  EXPECT_EQ((*two)["roots"][0],
            (base::Json{{"name", "Documentos"}, {"path", dir}, {"kind", "folder"}}));
  EXPECT_EQ((*two)["roots"][1]["label"], "raíz");
  EXPECT_EQ((*two)["roots"][1]["total"], 10);
}

using DataFolder = FsFixture;

TEST_F(DataFolder, RefusedForListingAndDownloadEvenThroughALink) {
  fs::create_directories(dataDir + "/Nirvel");
  writeFile(dataDir + "/Nirvel/config.json", "{\"secret\":\"s\"}");
  fs::create_directory_symlink(dataDir, dir + "/atajo");
  const std::string text = std::string(kProtectedText);
  int id = 0;
  for (const std::string& p : {dataDir, dataDir + "/Nirvel", dir + "/atajo/Nirvel"}) {
    send({{"op", "list"}, {"id", ++id}, {"path", p}});
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], text) << p;
  }
  auto d = download({{"op", "get"}, {"id", 9}, {"path", dir + "/atajo/Nirvel/config.json"}});
  EXPECT_EQ(d.start["ok"], false);
  EXPECT_EQ(d.start["error"], text);
  EXPECT_TRUE(d.bytes.empty());
}

TEST_F(DataFolder, ItsFilesAreSkippedInAFolderZipWhileItsFoldersStay) {
  fs::create_directories(dataDir + "/Nirvel");
  writeFile(dataDir + "/Nirvel/config.json", "secreto");
  writeFile(dir + "/ProgramData/otro.txt", "visible");
  auto d = download({{"op", "get"}, {"id", 3}, {"path", dir + "/ProgramData"}});
  ASSERT_EQ(d.last["end"], true);
  EXPECT_EQ(d.last["skipped"], 1);
  writeFile(dir + "/pd.zip", d.bytes);
  EXPECT_EQ(run("unzip -Z1 " + dir + "/pd.zip"), "Tolvo/\nTolvo/Nirvel/\notro.txt\n");
}

using Transfers = FsFixture;

TEST_F(Transfers, FileDownloadInPiecesWithStatusAndAudit) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 4096);
  writeFile(dir + "/grande.bin", content);
  auto d = download({{"op", "get"}, {"id", 5}, {"path", dir + "/grande.bin"}});
  EXPECT_EQ(d.start, (base::Json{{"id", 5},
                                 {"ok", true},
                                 {"start", true},
                                 {"name", "grande.bin"},
                                 {"size", content.size()}}));
  EXPECT_EQ(d.last, (base::Json{{"id", 5}, {"ok", true}, {"end", true}}));
  EXPECT_TRUE(d.bytes == content);
  EXPECT_EQ(maxBinary.load(), kMaxMessage);
  EXPECT_TRUE(hasStatus("Ana ha copiado " + dir + "/grande.bin de este equipo."));
  EXPECT_EQ(audits.pop(), "archivo-descargado|" + dir + "/grande.bin");
}

TEST_F(Transfers, OneSlotForDownloadsAndUploadsWhileListingsGoOn) {
  writeFile(dir + "/a.bin", std::string(100000, 'a'));
  buffered = kBufferLimit + 1;  // the technician's side is full: the download waits
  send({{"op", "get"}, {"id", 1}, {"path", dir + "/a.bin"}});
  auto started = reply();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["start"], true);

  send({{"op", "get"}, {"id", 2}, {"path", dir + "/a.bin"}});
  send({{"op", "put"}, {"id", 3}, {"path", dir}, {"name", "b.bin"}, {"size", 1}});
  send({{"op", "list"}, {"id", 4}, {"path", dir}});
  std::map<int, base::Json> got;
  for (int i = 0; i < 3; ++i) {
    auto r = reply();
    ASSERT_TRUE(r);
    got[(*r)["id"].get<int>()] = *r;
  }
  EXPECT_EQ(got[2]["error"], kBusy);
  EXPECT_EQ(got[3]["error"], kBusy);
  EXPECT_FALSE(got[2].contains("end"));
  EXPECT_EQ(got[4]["ok"], true);
  EXPECT_TRUE(tmpLeft(dir).empty());

  // Cancel stops the waiting download with its text and frees the slot.
  send({{"op", "cancel"}, {"id", 5}});
  auto stopped = reply();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped,
            (base::Json{{"id", 1}, {"ok", false}, {"error", "cancelado"}, {"end", true}}));
  buffered = 0;
  ASSERT_TRUE(eventually([&] { return m().fsTake(); }));
}

TEST_F(Transfers, APeerClosingMidDownloadEndsIt) {
  writeFile(dir + "/a.bin", std::string(100000, 'a'));
  buffered = kBufferLimit + 1;
  send({{"op", "get"}, {"id", 1}, {"path", dir + "/a.bin"}});
  ASSERT_TRUE(reply());
  open = false;
  peerDone.stop();
  // The task ends (no reply: the channel is gone) and the slot is free again.
  ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
  EXPECT_FALSE(reply(100ms));
}

TEST_F(Transfers, FolderAndDriveRootZipNames) {
  fs::create_directories(dir + "/Mis cosas");
  fs::create_directories(dir + "/disco");
  roots = {{"disco", dir + "/disco", "drive", "", 0, 0}};
  struct Case {
    std::string path, name;
  } cases[] = {{dir + "/Mis cosas", "Mis cosas.zip"},
               {dir + "/disco", "unidad.zip"},
               {dir + "/disco/", "unidad.zip"},
               {"/", "unidad.zip"}};
  int id = 0;
  for (const auto& c : cases) {
    if (c.path == "/") continue;  // the whole machine: only the start is looked at below
    auto d = download({{"op", "get"}, {"id", ++id}, {"path", c.path}});
    EXPECT_EQ(d.start["name"], c.name) << c.path;
    EXPECT_EQ(d.start["size"], -1) << c.path;
    EXPECT_EQ(d.last["end"], true) << c.path;
  }
  // "/" starts as "unidad.zip"; cancelled right after its start.
  buffered = kBufferLimit + 1;
  send({{"op", "get"}, {"id", 99}, {"path", "/"}});
  auto s = reply();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["name"], "unidad.zip");
  EXPECT_EQ((*s)["size"], -1);
  send({{"op", "cancel"}, {"id", 100}});
  auto e = reply(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["error"], "cancelado");
  EXPECT_TRUE(hasStatus("Ana ha copiado la carpeta " + dir + "/Mis cosas de este equipo."));
  EXPECT_EQ(audits.pop(), "archivo-descargado|" + dir + "/Mis cosas (carpeta en .zip)");
}

TEST_F(Transfers, ADeviceIsNotCopied) {
  auto d = download({{"op", "get"}, {"id", 1}, {"path", "/dev/zero"}});
  EXPECT_EQ(d.start["ok"], false);
  EXPECT_FALSE(d.start.contains("end"));
  ASSERT_EQ(::mkfifo((dir + "/tubo").c_str(), 0600), 0);
  auto f = download({{"op", "get"}, {"id", 2}, {"path", dir + "/tubo"}});
  EXPECT_EQ(f.start["ok"], false);
}

using Uploads = FsFixture;

TEST_F(Uploads, StoredUnderTheNextFreeNameAndAnnounced) {
  writeFile(dir + "/informe.pdf", "viejo");
  send({{"op", "put"}, {"id", 1}, {"path", dir}, {"name", "..\\informe.pdf"}, {"size", 6}});
  auto ready = reply();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (base::Json{{"id", 1}, {"ok", true}, {"ready", true}}));
  ASSERT_EQ(tmpLeft(dir).size(), 1u);
  sendBytes("nue");
  sendBytes("vo");
  sendBytes("!");
  send({{"op", "putend"}, {"id", 2}});
  auto done = reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (base::Json{{"id", 2},
                               {"ok", true},
                               {"path", dir + "/informe (1).pdf"},
                               {"name", "informe (1).pdf"}}));
  EXPECT_EQ(readFile(dir + "/informe (1).pdf"), "nuevo!");
  EXPECT_EQ(readFile(dir + "/informe.pdf"), "viejo");
  EXPECT_TRUE(tmpLeft(dir).empty());
  EXPECT_TRUE(hasStatus("Ana ha dejado informe (1).pdf en " + dir));
  EXPECT_EQ(audits.pop(), "archivo-subido|" + dir + "/informe (1).pdf");
}

TEST_F(Uploads, EveryWayOfFailingLeavesNoFile) {
  // One byte short.
  send({{"op", "put"}, {"id", 1}, {"path", dir}, {"name", "a.txt"}, {"size", 4}});
  ASSERT_TRUE(reply());
  sendBytes("abc");
  send({{"op", "putend"}, {"id", 2}});
  auto shortR = reply();
  ASSERT_TRUE(shortR);
  EXPECT_EQ((*shortR)["error"], "tamaño incorrecto (3 de 4 bytes)");
  EXPECT_FALSE(fs::exists(dir + "/a.txt"));
  // No upload open.
  send({{"op", "putend"}, {"id", 3}});
  EXPECT_EQ((*reply())["error"], "no hay ninguna subida en curso");
  // Cancelled, then closed with the peer.
  for (bool byPeer : {false, true}) {
    send({{"op", "put"}, {"id", 4}, {"path", dir}, {"name", "b.txt"}, {"size", 10}});
    ASSERT_TRUE(reply());
    sendBytes("12345");
    ASSERT_EQ(tmpLeft(dir).size(), 1u);
    if (byPeer) {
      m().peerClosed();
    } else {
      send({{"op", "cancel"}, {"id", 5}});
    }
    EXPECT_TRUE(tmpLeft(dir).empty());
    EXPECT_TRUE(m().fsTake());
    m().fsRelease();
  }
  // Into a missing folder.
  send({{"op", "put"}, {"id", 6}, {"path", dir + "/no-hay"}, {"name", "c.txt"}, {"size", 1}});
  EXPECT_EQ((*reply())["error"], "no existe (puede que se haya borrado o movido)");
  EXPECT_TRUE(m().fsTake());
  m().fsRelease();
  EXPECT_TRUE(fs::is_empty(dir + "/ProgramData/Tolvo"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A disk that fills up: the process's file-size limit stands in for it.
TEST_F(Uploads, AFullDiskEndsTheUploadWithItsCause) {
  send({{"op", "put"}, {"id", 1}, {"path", dir}, {"name", "lleno.bin"}, {"size", 300000}});
  ASSERT_TRUE(reply());
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 3; ++i) sendBytes(std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 1);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["error"], base::Error::fromErrno(EFBIG).text());
  EXPECT_TRUE(tmpLeft(dir).empty());
  EXPECT_FALSE(fs::exists(dir + "/lleno.bin"));
  // The slot is free and the rest of the bytes fall on nothing.
  send({{"op", "putend"}, {"id", 2}});
  EXPECT_EQ((*reply())["error"], "no hay ninguna subida en curso");
}

using Changes = FsFixture;

TEST_F(Changes, NewFolder) {
  struct Case {
    std::string path, name, error;
  } cases[] = {
      {dir, "Nueva", ""},
      {dir, "Nueva", "ya existe uno con ese nombre"},
      {dir, "   ", "pon un nombre"},
      {dir + "/no-hay", "X", "no existe (puede que se haya borrado o movido)"},
      {dir, "../fuera", ""},  // becomes "fuera" inside the folder
  };
  int id = 0;
  for (const auto& c : cases) {
    send({{"op", "mkdir"}, {"id", ++id}, {"path", c.path}, {"name", c.name}});
    auto r = reply();
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_EQ((*r)["ok"], true) << c.name;
    } else {
      EXPECT_EQ((*r)["error"], c.error) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(dir + "/Nueva"));
  EXPECT_TRUE(fs::is_directory(dir + "/fuera"));
  EXPECT_TRUE(hasStatus("Ana ha creado la carpeta " + dir + "/Nueva"));
  EXPECT_EQ(audits.pop(), "carpeta-creada|" + dir + "/Nueva");
}

TEST_F(Changes, Rename) {
  writeFile(dir + "/informe.txt", "1");
  writeFile(dir + "/otro.txt", "2");
  struct Case {
    std::string path, name, error;
  } cases[] = {
      {dir + "/informe.txt", "otro.txt", "ya existe uno con ese nombre"},
      {dir + "/informe.txt", "INFORME.txt", ""},
      {dir + "/INFORME.txt", "INFORME.txt", ""},
      {dir + "/INFORME.txt", " ", "nombre no válido"},
      {"", "x", "nombre no válido"},
      {"/", "x", "nombre no válido"},
      {dir + "/no-hay", "x", "no existe (puede que se haya borrado o movido)"},
  };
  int id = 0;
  for (const auto& c : cases) {
    send({{"op", "rename"}, {"id", ++id}, {"path", c.path}, {"name", c.name}});
    auto r = reply();
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_EQ((*r)["ok"], true) << c.path << " " << c.name;
      EXPECT_EQ((*r)["path"], dir + "/" + c.name);
    } else {
      EXPECT_EQ((*r)["error"], c.error) << c.path << " " << c.name;
    }
  }
  EXPECT_EQ(readFile(dir + "/INFORME.txt"), "1");
  EXPECT_EQ(readFile(dir + "/otro.txt"), "2");
  EXPECT_TRUE(hasStatus("Ana ha cambiado el nombre de informe.txt a INFORME.txt"));
  EXPECT_EQ(audits.pop(), "archivo-renombrado|" + dir + "/informe.txt → INFORME.txt");
}

TEST_F(Changes, Delete) {
  fs::create_directories(dir + "/destino/dentro");
  writeFile(dir + "/destino/dentro/f.txt", "quedo");
  fs::create_directory_symlink(dir + "/destino", dir + "/enlace");
  fs::create_directories(dir + "/arbol/a/b");
  writeFile(dir + "/arbol/a/b/c.txt", "");
  roots = {{"disco", dir + "/destino", "drive", "", 0, 0}};
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "no se puede borrar una unidad entera"},
      {"/", "no se puede borrar una unidad entera"},
      {dir + "/destino/", "no se puede borrar una unidad entera"},
      {dir + "/enlace", ""},
      {dir + "/arbol", ""},
      {dir + "/no-hay", "no existe (puede que se haya borrado o movido)"},
  };
  int id = 0;
  for (const auto& c : cases) {
    send({{"op", "delete"}, {"id", ++id}, {"path", c.path}});
    auto r = reply();
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_EQ(*r, (base::Json{{"id", id}, {"ok", true}})) << c.path;
    } else {
      EXPECT_EQ((*r)["error"], c.error) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/enlace")));
  EXPECT_EQ(readFile(dir + "/destino/dentro/f.txt"), "quedo");
  EXPECT_FALSE(fs::exists(dir + "/arbol"));
  EXPECT_TRUE(hasStatus("Ana ha borrado " + dir + "/arbol"));
}

TEST_F(Changes, ViewOnlyGetsItsTextForEveryRequestButCancel) {
  viewOnly = true;
  writeFile(dir + "/a.txt", "a");
  int id = 0;
  for (std::string op :
       {"roots", "list", "get", "put", "putend", "mkdir", "rename", "delete", "otra"}) {
    send({{"op", op}, {"id", ++id}, {"path", dir}, {"name", "x"}});
    auto r = reply();
    ASSERT_TRUE(r) << op;
    EXPECT_EQ(*r, (base::Json{{"id", id}, {"ok", false}, {"error", kViewOnlyText}, {"end", true}}));
  }
  send({{"op", "put"}, {"id", 50}, {"path", dir}, {"name", "x"}});
  (void)reply();
  sendBytes("zzz");
  send({{"op", "cancel"}, {"id", 51}});
  EXPECT_FALSE(reply(100ms));
  EXPECT_FALSE(fs::exists(dir + "/x"));
  EXPECT_TRUE(tmpLeft(dir).empty());
  EXPECT_EQ(touches.load(), 12);
  EXPECT_FALSE(hasStatus("Ana está viendo los archivos de este equipo."));
}

TEST(FsErrText, MapsTheThreeKindsAndKeepsOthers) {
  EXPECT_EQ(fsErrText(base::Error::fromErrno(EACCES)), "no hay permiso");
  EXPECT_EQ(fsErrText(base::Error::fromErrno(EPERM)), "no hay permiso");
  EXPECT_EQ(fsErrText(base::Error::wrap("abrir", base::Error::fromErrno(ENOENT))),
            "no existe (puede que se haya borrado o movido)");
  EXPECT_EQ(fsErrText(base::Error::fromErrno(EEXIST)), "ya existe uno con ese nombre");
  EXPECT_EQ(fsErrText(base::Error("otra cosa")), "otra cosa");
}

TEST(Paths, ParentAndBaseName) {
  struct Case {
    std::string path, parent, base;
  } cases[] = {{"/", "", ""},        {"/home", "/", "home"}, {"/home/u/", "/home", "u"},
               {"/a//b", "/a", "b"}, {"", "", ""},           {"rel", "", "rel"}};
  for (const auto& c : cases) {
    EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(foldName("ÑANDÚ Ĳ Ÿ"), "ñandú ĳ ÿ");
}

}  // namespace
}  // namespace tolvo::fsmgr::testing

// The state file: its text form, the round trip through the file, the load's
// failures, and writes that fail without harming the previous file.
#include "conf/persistent_data.h"

#include <gtest/gtest.h>

#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <algorithm>
#include <random>

#include "conf/path.h"
#include "platform/text/codepage.h"
#include "tests/conf/test_env.h"

namespace {

namespace fs = std::filesystem;
using conf::Command::CPersistentData;
using conf::Command::PersistentDataMap;
using conftest::ReadFile;
using conftest::W;

class StateFile : public conftest::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    StartLog();
  }

  bool Load(const fs::path& path, PersistentDataMap& map, std::string& error) {
    conf::Command::CCPersistentDataManager manager;
    const bool ok = manager.Load(W(path.string()), map);
    error = manager.GetErrorText();
    return ok;
  }
};

TEST_F(StateFile, TextForm) {
  EXPECT_EQ(conf::Command::ToYamlText({}), "{}");
  PersistentDataMap map;
  map["readlog -a"].options = {{"lastrecord", "E,2024/01/02 03:04:05,Sensor 1 failed"}, {"z", ""}};
  map["exit"].options = {};
  EXPECT_EQ(conf::Command::ToYamlText(map),
            "exit:\n"
            "  options:\n"
            "    {}\n"
            "readlog -a:\n"
            "  options:\n"
            "    lastrecord: E,2024/01/02 03:04:05,Sensor 1 failed\n"
            "    z: \"\"");
}

TEST_F(StateFile, EveryTextReadsBackUnchanged) {
#ifdef _WIN32
  if (!IsUtf8CodePage(CP_ACP)) GTEST_SKIP() << "its narrow texts are UTF-8, and the system's ANSI code page is not";
#endif
  const std::string texts[] = {
      "",
      "~",
      "null",
      "true",
      " lead",
      "trail ",
      "a: b",
      "#x",
      "a #b",
      "- x",
      "? x",
      "x\ny",
      "{}",
      "[",
      "---",
      "...",
      "'\"",
      "0x16",
      "\xe6\x97\xa5\xe6\x9c\xac",
      "\\",
      "x\ty",
      "a,b##c",
      "%tag",
      "@at",
      "*ref",
      "&anchor",
      "!bang",
      std::string(2000, 'k'),
  };
  PersistentDataMap map;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    map[texts[i]].options["key" + std::to_string(i)] = texts[i];
    map["values"].options[texts[i]] = texts[(i + 1) % std::size(texts)];
  }
  const fs::path path = Root() / "PersistentData" / "command.yml";
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(conf::Command::WriteStateFile(map, W(path.string())));
  EXPECT_EQ(ReadFile(path), conf::Command::ToYamlText(map));

  PersistentDataMap loaded;
  std::string error;
  ASSERT_TRUE(Load(path, loaded, error)) << error;
  EXPECT_EQ(loaded, map);
  // The text goes to the log at debug level before it is written.
  EXPECT_NE(LogText().find("[debug] " + conf::Command::ToYamlText(map) + "\r\n"), std::string::npos);
}

// Narrow texts are in the ANSI code page, the file is UTF-8 either way.
TEST_F(StateFile, TheFileIsUtf8WhateverTheCodePage) {
#ifdef _WIN32
  GTEST_SKIP() << "the code page is the system's on Windows, not chosen by ZOLT_ANSI_CODEPAGE";
#endif
  setenv("ZOLT_ANSI_CODEPAGE", "CP932", 1);
  const std::string nihon932 = "\x93\xfa\x96\x7b";  // two kanji in CP932
  const PersistentDataMap map{{"readlog -a", {{{"lastrecord", "E," + nihon932}}}}};
  const fs::path path = Root() / "command.yml";
  ASSERT_TRUE(conf::Command::WriteStateFile(map, W(path.string())));
  EXPECT_EQ(ReadFile(path), "readlog -a:\n  options:\n    lastrecord: E,\xe6\x97\xa5\xe6\x9c\xac");
  PersistentDataMap loaded;
  std::string error;
  ASSERT_TRUE(Load(path, loaded, error)) << error;
  EXPECT_EQ(loaded, map);
}

// Texts the file used to change: a trailing carriage return, a noncharacter
// inside a quoted text, a long key that needs quotes, and bytes that are no
// character of the code page. Each reads back byte for byte, under each code page.
TEST_F(StateFile, AnyBytesReadBackUnchangedUnderEachCodePage) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const std::string texts[] = {
      "E,record\r",
      "\r",
      "a\r\nb\r",
      "\x01\xef\xbf\xbf",      // U+FFFF where the text must be quoted
      "\"\xef\xbf\xbe",        // U+FFFE
      "x\xef\xb7\x90",         // U+FDD0
      "E,\xff\xfe bad bytes",  // invalid in UTF-8
      "E,\x81",                // a CP932 lead byte without its trail byte
      "E,\x82\xa0\x80\xfd",    // a CP932 kana, then single bytes CP932 may lack
      "E,\x81\x7f!",           // a CP932 lead byte with an invalid trail byte
      "100%",
      "%41%",  // a text that looks escaped
      "%4\xff",
      std::string("nul\0byte", 8),
      std::string(1100, 'k') + "\r",
      std::string(1100, 'q') + ": \xff",
      std::string(600, '\x01'),
      allBytes,
  };
  for (const char* codePage : {"", "CP932", "ISO-8859-1"}) {
    SCOPED_TRACE(std::string("code page ") + codePage);
    if (*codePage) {
      setenv("ZOLT_ANSI_CODEPAGE", codePage, 1);
    } else {
      unsetenv("ZOLT_ANSI_CODEPAGE");
    }
    PersistentDataMap map;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      map["readlog -a " + texts[i]].options["lastrecord"] = texts[i];
      map["keys"].options[texts[i]] = "v" + std::to_string(i);
    }
    const fs::path path = Root() / "command.yml";
    ASSERT_TRUE(conf::Command::WriteStateFile(map, W(path.string())));
    PersistentDataMap loaded;
    std::string error;
    ASSERT_TRUE(Load(path, loaded, error)) << error;
    ASSERT_EQ(loaded.size(), map.size());
    for (const auto& [command, state] : map) {
      ASSERT_EQ(loaded.count(command), 1u) << command;
      EXPECT_EQ(loaded[command], state) << command;
    }
  }
}

// Valid texts are written as before; only the bytes that are no character are
// escaped, in a tagged text that a reader without the tag still takes as text.
TEST_F(StateFile, OnlyInvalidBytesAreEscapedInAPlainText) {
#ifdef _WIN32
  if (!IsUtf8CodePage(CP_ACP)) GTEST_SKIP() << "its narrow texts are UTF-8, and the system's ANSI code page is not";
#endif
  const PersistentDataMap map{{"readlog -a", {{{"lastrecord", "E,50%\xff\xe6\x97\xa5"}, {"ok", "50%"}}}}};
  const fs::path path = Root() / "command.yml";
  ASSERT_TRUE(conf::Command::WriteStateFile(map, W(path.string())));
  const std::string text = ReadFile(path);
  EXPECT_EQ(text,
            "readlog -a:\n"
            "  options:\n"
            "    lastrecord: !escaped \"E,50%25%FF\xe6\x97\xa5\"\n"
            "    ok: 50%");
  const YAML::Node root = YAML::Load(text);
  EXPECT_EQ(root["readlog -a"]["options"]["lastrecord"].as<std::string>(), "E,50%25%FF\xe6\x97\xa5");
}

// Bytes of no meaning, the same on every run.
std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST_F(StateFile, LoadTable) {
  const std::string yamlError = "YAML::Exception (";
  const std::string notAMap = yamlError + "yaml-cpp: error at line 1, column 1: the file is not a map of commands)";
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: success; ending in "(": a prefix
    PersistentDataMap expected;
  } cases[] = {
      {"empty file", "", "", {}},
      {"empty map", "{}", "", {}},
      // What the service writes is a map, "{}" at the least: anything else
      // would stand for no state at all.
      {"a single text", "hello", notAMap, {}},
      {"a number", "42\n", notAMap, {}},
      {"200 random bytes", RandomBytes(200, 1), yamlError, {}},
      {"200 other random bytes", RandomBytes(200, 6), yamlError, {}},
      {"entry", "readlog -a:\n  options:\n    lastrecord: E,1\n", "", {{"readlog -a", {{{"lastrecord", "E,1"}}}}}},
      {"empty options", "exit:\n  options: {}\n", "", {{"exit", {}}}},
      {"repeated command keeps the first",
       "x:\n  options: {a: first}\nx:\n  options: {a: second}\n",
       "",
       {{"x", {{{"a", "first"}}}}}},
      {"other keys of an entry ignored", "x:\n  options: {a: b}\n  more: 1\n", "", {{"x", {{{"a", "b"}}}}}},
      {"a sequence", "- x\n", yamlError, {}},
      {"entry without options", "readlog -a:\n  lastrecord: E,1\n", yamlError, {}},
      {"null entry", "readlog -a:\n", yamlError, {}},
      {"text entry", "readlog -a: text\n", yamlError, {}},
      {"null options", "x:\n  options:\n", yamlError, {}},
      {"options as a list", "x:\n  options: [a]\n", yamlError, {}},
      {"null state value", "x:\n  options:\n    lastrecord:\n", yamlError, {}},
      {"state value as a map", "x:\n  options:\n    lastrecord: {a: b}\n", yamlError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Write("PersistentData/command.yml", c.yaml);
    PersistentDataMap map{{"old", {{{"k", "v"}}}}};
    const PersistentDataMap before = map;
    std::string error;
    const bool ok = Load(path, map, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(map, c.expected);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(map, before);
    }
  }
}

TEST_F(StateFile, AMissingFileIsAWarningAndSuccess) {
  const fs::path path = Root() / "PersistentData" / "command.yml";
  PersistentDataMap map{{"old", {{{"k", "v"}}}}};
  std::string error;
  EXPECT_TRUE(Load(path, map, error));
  EXPECT_EQ(error, path.string() + " File Not Exist.");
  EXPECT_EQ(map.size(), 1u);
  const std::string log = LogText();
  EXPECT_NE(log.find("[warning] " + path.string() + " File Not Exist.\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[error]"), std::string::npos);
}

TEST_F(StateFile, SetCommandStateReplacesTheWholeEntry) {
  PersistentDataMap map;
  conf::Command::SetCommandState(map, "readlog -a", {{{"lastrecord", "1"}, {"other", "x"}}});
  conf::Command::SetCommandState(map, "readlog -a", {{{"lastrecord", "2"}}});
  conf::Command::SetCommandState(map, "exit", {{{"a", "b"}}});
  EXPECT_EQ(map, (PersistentDataMap{{"exit", {{{"a", "b"}}}}, {"readlog -a", {{{"lastrecord", "2"}}}}}));
}

TEST_F(StateFile, WriteGoesToThePathOfTheLayout) {
  conf::CPath::GetInstance().SetModulePathForTesting(W((Root() / "bin" / "zolt-eventlogger").string()));
  fs::create_directories(Root() / "PersistentData");
  ASSERT_TRUE(conf::Command::WriteStateFile({{"readlog -a", {{{"lastrecord", "E,1"}}}}}));
  EXPECT_EQ(ReadFile(Root() / "PersistentData" / "command.yml"), "readlog -a:\n  options:\n    lastrecord: E,1");
}

// An unwritable place: the directory PersistentData is a regular file, or the
// state file's path is a directory. Message 117 goes to the log; what was there
// stays.
TEST_F(StateFile, AFailedWriteIsLoggedAndHarmsNothing) {
  const fs::path blocker = Write("PersistentData", "a regular file");
  const fs::path directory = Root() / "dir" / "command.yml";
  fs::create_directories(directory);
  for (const fs::path& path : {blocker / "command.yml", directory}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(conf::Command::WriteStateFile({{"x", {}}}, W(path.string())));
    EXPECT_NE(LogText().find("[error] " + path.string() + " open file failed.\r\n"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(blocker), "a regular file");
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_empty(directory));
}

// A write that fails part way (here: the file-size limit, as a full disk
// would) leaves the previous state file whole, and no temporary file.
TEST_F(StateFile, AWriteThatFailsPartWayKeepsTheOldFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the full disk is a file-size limit (RLIMIT_FSIZE), which is POSIX's";
#else
  // At info level the big text's debug line is not written, so the log file
  // stays within the limit.
  RecreateLogger(W(LogBase().string()), 1024, 64 * 1024 * 1024, 0, 2);
  const fs::path path = Root() / "PersistentData" / "command.yml";
  fs::create_directories(path.parent_path());
  const PersistentDataMap old{{"readlog -a", {{{"lastrecord", "E,old"}}}}};
  ASSERT_TRUE(conf::Command::WriteStateFile(old, W(path.string())));
  const std::string before = ReadFile(path);
  FlushLog();

  PersistentDataMap big{{"readlog -a", {{{"lastrecord", std::string(256 * 1024, 'n')}}}}};
  bool written = true;
  {
    testsupport::FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.Ok());
    written = conf::Command::WriteStateFile(big, W(path.string()));
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  EXPECT_NE(LogText().find("[error] " + path.string() + " open file failed.\r\n"), std::string::npos);
#endif
}

// What a replace that was cut short leaves goes at start; nothing else does.
TEST_F(StateFile, LeftoverTemporaryFilesOfAReplaceAreRemoved) {
  const fs::path path = Root() / "PersistentData" / "command.yml";
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(conf::Command::WriteStateFile({{"x", {}}}, W(path.string())));
  const fs::path dir = path.parent_path();
  for (const char* name : {".command.yml.tmp1", ".command.yml.tmp4294967295"})
    Write("PersistentData/" + std::string(name), "x");
  const char* const kept[] = {".command.yml.tmp", ".command.yml.tmpX1", "command.yml.tmp1", ".other.yml.tmp1", "notes"};
  for (const char* name : kept) Write("PersistentData/" + std::string(name), "x");
  fs::create_directories(dir / ".command.yml.tmp7");  // not a file a replace makes

  EXPECT_EQ(conf::Command::RemoveStaleTemporaryFiles(W(path.string())), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  expected.push_back("command.yml");
  expected.push_back(".command.yml.tmp7");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(conf::Command::RemoveStaleTemporaryFiles(W((Root() / "missing" / "command.yml").string())), 0u);
}

}  // namespace

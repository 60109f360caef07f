// The password cipher against vectors computed by the openssl command-line tool,
// its text form, its failures, and the key container it opens or creates.
#include "crypto/cipher.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/keys/keycontainer.h"
#include "tests/support/files.h"
#include "tests/support/platform_root.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// There the cipher's container is the system's, kept with DPAPI, not the
// stand-in's text file under $ZOLT_PLATFORM_ROOT, and the openssl tool that
// gives the reference vectors is not at hand.
constexpr const char* STAND_IN_CONTAINER = "writes or inspects the Linux stand-in's container file";
#endif

using testsupport::ReadFile;
using testsupport::WriteFile;

// The two-line container text the tests write: passphrase first, then the IV in hex, each line
// closed by a newline. Neither value is checked, so the malformed cases can send a short
// passphrase or a bad hex digit through this same helper.
std::string ContainerText(const std::string& passphrase, const std::string& ivHex) {
  return "passphrase=" + passphrase + "\niv=" + ivHex + "\n";
}

// Sizes the buffer at four characters for each started group of three bytes, plus one for the NUL
// that both encoders write: 17 bytes need (17 + 2) / 3 * 4 + 1 = 25. The final resize drops the
// NUL again and leaves 24 characters to compare.
std::string Base64(const std::vector<BYTE>& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
#ifdef _WIN32
  // The system's encoder, as OpenSSL's is on Linux: not the one under test.
  DWORD n = static_cast<DWORD>(out.size());
  // n goes in as the capacity, terminator included, and comes back as the length without it.
  // EVP_EncodeBlock returns the same kind of count, so one resize serves both branches.
  EXPECT_TRUE(CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()),
                                   CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out.data(), &n));
#else
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
#endif
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Container values with one password to encrypt under them. Tests also take a passphrase and IV by
// index wherever they need some valid container, so changing an entry reaches beyond the vector
// test.
struct Vector {
  const char* passphrase;
  const char* ivHex;
  std::string password;
};

// Each passphrase has 42 characters and each IV 32 hex digits, as the container demands. The
// passwords are 6, 16 and 32 bytes long: less than a block, then exactly one and two blocks, where
// padding adds a whole further block. The third holds bytes above 0x7F, which must pass through
// unconverted.
const Vector kVectors[] = {
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop", "009e604a6e419cd6a010ed980eea3d8a", "secret"},
    {"0123456789+/0123456789+/0123456789+/abcdef", "ffeeddccbbaa99887766554433221100", "0123456789abcdef"},
    {"q7/Zr+0LmXbP3sVt9wKcJ2hNdY8eUaG1oF6iR4xT5E", "8f3a11c2d4e5f60718293a4b5c6d7e8f",
     "p\xE4ss w\xF6rd \x82\xA0 with a longer tail!"},
};

// Gives a test its own platform root, and so its own container. WriteContainer plants known values
// before the cipher looks for them, OpensslEncrypt computes the reference text from the same
// values, and StrayFiles finds what a creation left behind.
class CipherTest : public TempPlatformRootTest {
 protected:
  // The base class goes first because root_ is built from its dir_. Some tests call TearDown and
  // SetUp again halfway through to get a fresh root, so this has to work more than once on the
  // same object.
  void SetUp() override {
    TempPlatformRootTest::SetUp();
    root_ = dir_ / "root";  // the platform root, there from the start
    // keys/ is deliberately not made here: the first-use test asserts that it is absent before the
    // cipher runs.
    fs::create_directories(root_);
  }

  fs::path KeysDir() const { return root_ / "keys"; }
  // The name is the one the tests pass to AcquireKeyContainer, and StrayFiles repeats it as a
  // literal; they have to change together.
  fs::path ContainerPath() const { return KeysDir() / "ZOLTEventLogger"; }

  void WriteContainer(const std::string& text) {
    fs::create_directories(KeysDir());
    WriteFile(ContainerPath(), text);
  }

  // What `openssl` makes of the password under this passphrase and IV: the key is
  // the first 32 bytes of SHA-512 over the passphrase.
  std::string OpensslEncrypt(const std::string& passphrase, const std::string& ivHex, const std::string& password) {
    // Both input files lie beside keys/, not in it, so StrayFiles does not count them. Passing the
    // password in a file also keeps its bytes out of the shell command.
    const fs::path pass = root_ / "openssl-passphrase";
    const fs::path plain = root_ / "openssl-plain";
    WriteFile(pass, passphrase);
    WriteFile(plain, password);
    std::string digest = Run("openssl dgst -sha512 -r '" + pass.string() + "'");
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a method that returns a
    // value. With -r the digest comes first on the line: 128 hex digits, of which the first 64 are
    // the 32 key bytes.
    EXPECT_GE(digest.size(), 128u) << digest;
    std::string key = digest.substr(0, 64);
    // -K and -iv hand over key and IV in hex as they are, so openssl adds no salt and derives
    // nothing itself. -A keeps the base64 on one line, like the cipher's own text.
    std::string text =
        Run("openssl enc -aes-256-cbc -K " + key + " -iv " + ivHex + " -base64 -A -in '" + plain.string() + "'");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Returns the standard output of a shell command. A failing command marks the test as failed,
  // but the output read so far is still returned. pclose comes after the loop has met end of file,
  // so the command can finish writing before its status is taken.
  static std::string Run(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return {};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
  }

  // Files in keys/ other than the container: a failed or lost creation leaves none.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> stray;
    // A missing directory counts as having no strays; directory_iterator would throw on it.
    if (!fs::exists(KeysDir())) return stray;
    for (const auto& e : fs::directory_iterator(KeysDir())) {
      if (e.path().filename() != "ZOLTEventLogger") stray.push_back(e.path().filename().string());
    }
    return stray;
  }

  fs::path root_;
};

// The string, C string and raw byte forms of encryption all have to give openssl's result. The
// container is rewritten for each vector before the cipher object is made, so no object meets two
// sets of values.
TEST_F(CipherTest, MatchesOpensslVectorsBothWays) {
#ifdef _WIN32
  GTEST_SKIP() << STAND_IN_CONTAINER;
#endif
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.passphrase);
    WriteContainer(ContainerText(v.passphrase, v.ivHex));
    const std::string expected = OpensslEncrypt(v.passphrase, v.ivHex, v.password);
    ASSERT_FALSE(expected.empty());

    CPasswordCipher cipher;
    std::string text;
    ASSERT_TRUE(cipher.Encrypt(v.password, text)) << std::hex << cipher.lastError();
    EXPECT_EQ(text, expected);
    std::string viaPointer;
    ASSERT_TRUE(cipher.Encrypt(v.password.c_str(), viaPointer));
    EXPECT_EQ(viaPointer, expected);

    std::vector<BYTE> raw;
    ASSERT_TRUE(cipher.EncryptBytes(reinterpret_cast<const BYTE*>(v.password.data()),
                                    static_cast<DWORD>(v.password.size()), raw));
    EXPECT_EQ(Base64(raw), expected);

    std::string clear;
    // A fresh object decrypts, so success rests on the container alone and not on anything the
    // encrypting object kept.
    ASSERT_TRUE(CPasswordCipher().Decrypt(expected, clear));
    EXPECT_EQ(clear, v.password);
  }
}

// Padding takes the length to the next multiple of 16, a full block more if it already is one, and
// base64 makes four characters of three bytes. So 31 bytes become 32, then 44 characters with one
// '=', while 32 become 48, then 64 characters with none.
TEST_F(CipherTest, TextLengthAndPadding) {
  WriteContainer(ContainerText(kVectors[0].passphrase, kVectors[0].ivHex));
  struct Case {
    std::size_t bytes;
    std::size_t chars;
    const char* tail;
  };
  // Neighbours such as 15 and 16 or 31 and 32 show a padding that is off by one. 5000 pads to
  // 5008, which is 1669 triples and one byte over: 1670 * 4 = 6680 characters with two '='.
  const Case cases[] = {{1, 24, "=="}, {15, 24, "=="}, {16, 44, "="},  {31, 44, "="},
                        {32, 64, ""},  {47, 64, ""},   {48, 88, "=="}, {5000, 6680, "=="}};
  CPasswordCipher cipher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string password(c.bytes, 'x');
    std::string text;
    ASSERT_TRUE(cipher.Encrypt(password, text));
    EXPECT_EQ(text.size(), c.chars);
    const std::string tail = c.tail;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Without this a text with one '=' too many would pass, above all where the expected tail is
    // empty.
    EXPECT_NE(text[text.size() - tail.size() - 1], '=');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // The second call uses the same object, so chaining state carried over from the first would
    // show as a different text.
    std::string again;
    ASSERT_TRUE(cipher.Encrypt(password, again));
    EXPECT_EQ(again, text);  // fixed key and IV: always the same text
  }
}

TEST_F(CipherTest, RoundTripKeepsEveryByte) {
  WriteContainer(ContainerText(kVectors[2].passphrase, kVectors[2].ivHex));
  // A length is given where bytes must be counted exactly: "nul\0inside" is 3 + 1 + 6 = 10 bytes,
  // and without the count the string would end at the NUL.
  const std::string cases[] = {
      " ",
      "pass word with  spaces ",
      std::string("\x80\xFF\xFE\x7F\x01", 5),
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // UTF-8 bytes
      "\x93\xfa\x96\x7b",                      // CP932 bytes
      std::string("nul\0inside", 10),
      std::string(16, 'a'),
      std::string(300, '\xE9'),
  };
  for (const std::string& password : cases) {
    SCOPED_TRACE(password);
    std::string text;
    ASSERT_TRUE(CPasswordCipher().Encrypt(password, text));
    // Filled beforehand, so a Decrypt that appends to its output or leaves it untouched fails the
    // comparison.
    std::string clear = "left over";
    ASSERT_TRUE(CPasswordCipher().Decrypt(text, clear)) << std::hex << CPasswordCipher().lastError();
    EXPECT_EQ(clear, password);
  }
}

// An empty password and an empty text stand for each other and are answered without the key. Since
// container access is bound to fail here, success proves that none was attempted.
TEST_F(CipherTest, EmptyTextBothWaysNeedsNoContainer) {
#ifdef _WIN32
  GTEST_SKIP() << "the failing container place, under $ZOLT_PLATFORM_ROOT, is the Linux stand-in's";
#endif
  // A platform root under a regular file: any container access would fail.
  WriteFile(root_ / "file", "x");
  ASSERT_EQ(setenv("ZOLT_PLATFORM_ROOT", (root_ / "file" / "root").string().c_str(), 1), 0);

  CPasswordCipher cipher;
  std::string out = "old";
  EXPECT_TRUE(cipher.Encrypt(std::string(), out));
  EXPECT_EQ(out, "");
  out = "old";
  EXPECT_TRUE(cipher.Encrypt(static_cast<const char*>(nullptr), out));
  EXPECT_EQ(out, "");
  out = "old";
  EXPECT_TRUE(cipher.Encrypt("", out));
  EXPECT_EQ(out, "");
  out = "old";
  EXPECT_TRUE(cipher.Decrypt("", out));
  EXPECT_EQ(out, "");
  // Still zero after the successes, so the path error checked below can come from EncryptBytes
  // alone.
  EXPECT_EQ(cipher.lastError(), 0u);

  std::vector<BYTE> raw{1, 2, 3};
  EXPECT_FALSE(cipher.EncryptBytes(nullptr, 0, raw));  // needs the key: this one fails
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(cipher.lastError(), ERROR_PATH_NOT_FOUND);
}

// Text that is not proper base64 gives ERROR_INVALID_DATA; text that decodes but cannot be
// decrypted under this container gives NTE_BAD_DATA. The output is emptied in both cases, so a
// caller cannot mistake an old value for the password.
TEST_F(CipherTest, BadTextsFailWithTheirCode) {
  const Vector& v = kVectors[0];
  WriteContainer(ContainerText(v.passphrase, v.ivHex));
  // Made with another passphrase, and with the same passphrase but another IV
  // (one block, so the IV reaches the padding).
#ifndef _WIN32
  const std::string otherPassphrase = OpensslEncrypt(kVectors[1].passphrase, v.ivHex, "secret");
  // CBC mixes the IV into the first block alone, where "secret" is followed by ten padding bytes
  // of value 0x0a. Under the wrong IV the last one becomes 0x0a ^ 0x00 ^ 0x0f = 0x05 and the one
  // before it 0x0a ^ 0x11 ^ 0x0e = 0x15, which is no valid padding.
  const std::string otherIv = OpensslEncrypt(v.passphrase, kVectors[1].ivHex, "secret");
#endif
  struct Case {
    std::string text;
    DWORD code;
  };
  const DWORD BAD_DATA = static_cast<DWORD>(NTE_BAD_DATA);  // an HRESULT, a negative long, on Windows
  const Case cases[] = {
      {"not base64!", ERROR_INVALID_DATA},
      {"AAA", ERROR_INVALID_DATA},       // not whole quantums
      {"AA==AAAA", ERROR_INVALID_DATA},  // padding in the middle
      {"AAAAAAAAAAAAAAAAAAAAAA===", ERROR_INVALID_DATA},
      {"AAAA-AAA", ERROR_INVALID_DATA},  // URL-safe alphabet is not ours
      {"AAAA", BAD_DATA},                // 3 bytes
      {Base64(std::vector<BYTE>(20, 7)), BAD_DATA},
      {Base64(std::vector<BYTE>(17, 0)), BAD_DATA},
#ifndef _WIN32  // made by the openssl tool with the stand-in's container values
      {otherPassphrase, BAD_DATA},
      {otherIv, BAD_DATA},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CPasswordCipher cipher;
    std::string out = "must be emptied";
    EXPECT_FALSE(cipher.Decrypt(c.text, out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(cipher.lastError(), c.code) << std::hex << cipher.lastError();
  }
}

// Both kinds of line end are tried, CR LF after 20 characters and a lone LF at the close. Encrypt
// writes neither, but a text that was wrapped on its way must still decrypt.
TEST_F(CipherTest, LineBreaksInsideTheTextAreSkipped) {
  WriteContainer(ContainerText(kVectors[0].passphrase, kVectors[0].ivHex));
  CPasswordCipher cipher;
  std::string text;
  ASSERT_TRUE(cipher.Encrypt(std::string(40, 'k'), text));
  std::string broken = text.substr(0, 20) + "\r\n" + text.substr(20) + "\n";
  std::string clear;
  ASSERT_TRUE(cipher.Decrypt(broken, clear));
  EXPECT_EQ(clear, std::string(40, 'k'));
}

// Follows a container through its life: one object creates it, another must read the same values
// back without changing the file, and a fresh root must end up with different ones.
TEST_F(CipherTest, FirstUseCreatesThePrivateContainerAndLaterUsesReuseIt) {
#ifdef _WIN32
  GTEST_SKIP() << STAND_IN_CONTAINER;
#endif
  ASSERT_FALSE(fs::exists(KeysDir()));
  std::string first;
  ASSERT_TRUE(CPasswordCipher().Encrypt("secret", first));

  ASSERT_TRUE(fs::is_regular_file(ContainerPath()));
  // Compared for equality, 0700 for the directory and 0600 for the file, because the passphrase
  // stands in the file in clear and no bit for group or others may appear.
  EXPECT_EQ(fs::status(KeysDir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(ContainerPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(StrayFiles().empty());

  // The values it holds are what the cipher used: openssl agrees.
  const std::string content = ReadFile(ContainerPath());
  std::string passphrase, iv;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    // rfind limited to position 0 tests for a prefix; 11 and 3 are the lengths of the two
    // prefixes.
    if (line.rfind("passphrase=", 0) == 0) passphrase = line.substr(11);
    if (line.rfind("iv=", 0) == 0) iv = line.substr(3);
  }
  ASSERT_EQ(passphrase.size(), 42u);
  EXPECT_EQ(passphrase.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  // 32 hex digits are 16 bytes, the AES block size, which is also the size of a CBC IV.
  ASSERT_EQ(iv.size(), 32u);
  EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first, OpensslEncrypt(passphrase, iv, "secret"));

  std::string second;
  ASSERT_TRUE(CPasswordCipher().Encrypt("secret", second));
  EXPECT_EQ(second, first);
  EXPECT_EQ(ReadFile(ContainerPath()), content);

  // Another installation creates other values.
  TearDown();
  // A new root in the middle of the test. The framework's own TearDown at the end then takes care
  // of this second one.
  SetUp();
  std::string elsewhere;
  ASSERT_TRUE(CPasswordCipher().Encrypt("secret", elsewhere));
  EXPECT_NE(elsewhere, first);
}

// Eight threads, each with its own cipher object, race to create one container. Those that lose
// must adopt the winner's values, or their texts would differ, and must leave no file of their
// own. Repeating it on a fresh root gives the race more chances to go wrong.
TEST_F(CipherTest, ConcurrentFirstUsesAgreeOnOneContainer) {
  for (int round = 0; round < 5; ++round) {
    TearDown();
    SetUp();
    constexpr int kThreads = 8;
    std::vector<std::string> texts(kThreads);
    // Starts as a failure code, so a thread that stored nothing cannot pass for a success.
    std::vector<DWORD> codes(kThreads, 0xFFFFFFFFu);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread writes to its own elements of vectors that keep their size, so no lock is
      // needed. i is captured by value because the loop goes on changing it.
      threads.emplace_back([&, i] {
        CPasswordCipher cipher;
        codes[i] = cipher.Encrypt("secret", texts[i]) ? 0u : cipher.lastError();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(codes[i], 0u) << std::hex << codes[i];
      EXPECT_EQ(texts[i], texts[0]);
    }
    EXPECT_TRUE(StrayFiles().empty());
  }
}

TEST_F(CipherTest, AdministratorWrittenFormsAreAccepted) {
#ifdef _WIN32
  GTEST_SKIP() << STAND_IN_CONTAINER;
#endif
  const Vector& v = kVectors[1];
  // One reference serves every form, since comments, blanks, key order, line ends and upper-case
  // hex digits leave the values themselves unchanged.
  const std::string expected = OpensslEncrypt(v.passphrase, v.ivHex, v.password);
  const std::string p = v.passphrase;
  const std::string forms[] = {
      ContainerText(p, v.ivHex),
      "# copied from the old server\n\n  passphrase = " + p + "  \n\tiv=\t" + v.ivHex + "\n# end\n",
      "iv=" + std::string("FFEEDDCCBBAA99887766554433221100") + "\r\npassphrase=" + p + "\r\n",
      "passphrase=" + p + "\niv=" + v.ivHex,  // no final line end
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    WriteContainer(form);
    std::string text;
    ASSERT_TRUE(CPasswordCipher().Encrypt(v.password, text)) << std::hex << CPasswordCipher().lastError();
    EXPECT_EQ(text, expected);
  }
}

// A bad container is reported and not replaced: new values in its place would make everything
// encrypted under the old ones unreadable.
TEST_F(CipherTest, MalformedContainerFailsAndIsLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << STAND_IN_CONTAINER;
#endif
  const std::string p = kVectors[0].passphrase;
  const std::string iv = kVectors[0].ivHex;
  // The cases with "==", "-" and the inner blank keep the length at 42, so they fail for their
  // characters and not for their size. In the same way "0g" keeps the IV at 32 digits.
  const std::string cases[] = {
      "",
      "# nothing but a comment\n",
      "passphrase=" + p + "\n",                                 // no iv
      "iv=" + iv + "\n",                                        // no passphrase
      ContainerText(p.substr(1), iv),                           // 41 characters
      ContainerText(p + "A", iv),                               // 43 characters
      ContainerText(p.substr(2) + "==", iv),                    // not of the alphabet
      ContainerText(p.substr(1) + "-", iv),                     //
      ContainerText(p.substr(0, 20) + " " + p.substr(21), iv),  // blank inside
      ContainerText(p, iv.substr(2)),                           // 15 bytes
      ContainerText(p, iv + "00"),                              // 17 bytes
      ContainerText(p, "0g" + iv.substr(2)),                    // not hex
      ContainerText(p, iv) + "passphrase=" + p + "\n",          // twice
      ContainerText(p, iv) + "passphase=" + p + "\n",           // unknown key
      ContainerText(p, iv) + "just words\n",                    // no '='
      std::string(70000, '#'),                                  // far too big
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    WriteContainer(text);
    CPasswordCipher cipher;
    std::string out = "must be emptied";
    EXPECT_FALSE(cipher.Encrypt("secret", out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(cipher.lastError(), NTE_KEYSET_ENTRY_BAD) << std::hex << cipher.lastError();
    // The text must not be empty here, as an empty one succeeds without a look at the container.
    EXPECT_FALSE(cipher.Decrypt("AAAAAAAAAAAAAAAAAAAAAA==", out));
    EXPECT_EQ(cipher.lastError(), NTE_KEYSET_ENTRY_BAD);
    EXPECT_EQ(ReadFile(ContainerPath()), text);
    EXPECT_TRUE(StrayFiles().empty());
  }
}

// A directory in the container's place gives the same code as malformed content and must still be
// there afterwards.
TEST_F(CipherTest, ContainerThatIsNoFileFails) {
#ifdef _WIN32
  GTEST_SKIP() << STAND_IN_CONTAINER;
#endif
  fs::create_directories(ContainerPath());
  CPasswordCipher cipher;
  std::string out;
  EXPECT_FALSE(cipher.Encrypt("secret", out));
  EXPECT_EQ(cipher.lastError(), NTE_KEYSET_ENTRY_BAD);
  EXPECT_TRUE(fs::is_directory(ContainerPath()));
}

TEST_F(CipherTest, UnwritablePlaceFailsAndAFailedObjectTriesAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "the unwritable container place, under $ZOLT_PLATFORM_ROOT, is the Linux stand-in's";
#endif
  WriteFile(root_ / "file", "x");
  ASSERT_EQ(setenv("ZOLT_PLATFORM_ROOT", (root_ / "file").string().c_str(), 1), 0);
  CPasswordCipher cipher;
  std::string out;
  EXPECT_FALSE(cipher.Encrypt("secret", out));
  EXPECT_EQ(cipher.lastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadFile(root_ / "file"), "x");

  // The same object initialises once the place is usable.
  ASSERT_EQ(setenv("ZOLT_PLATFORM_ROOT", root_.string().c_str(), 1), 0);
  WriteContainer(ContainerText(kVectors[0].passphrase, kVectors[0].ivHex));
  // Succeeds if the object looks at the environment and the container anew instead of remembering
  // its first failure.
  ASSERT_TRUE(cipher.Encrypt(kVectors[0].password, out));
  EXPECT_EQ(out, OpensslEncrypt(kVectors[0].passphrase, kVectors[0].ivHex, kVectors[0].password));
}

// On Linux the name becomes a file name in keys/, so a slash could lead out of that directory. A
// refused name leaves the container closed.
TEST_F(CipherTest, ContainerNamesMustBePlainFileNames) {
  const WCHAR* names[] = {WIDE(""),    WIDE(".hidden"), WIDE("../escape"),
                          WIDE("a/b"), WIDE("sp ace"),  WIDE("\u00e9t\u00e9")};
  for (const WCHAR* name : names) {
    CKeyContainer container;
    EXPECT_EQ(AcquireKeyContainer(name, CRYPT_MACHINE_KEYSET, container), NTE_BAD_KEYSET_PARAM);
    EXPECT_FALSE(container.IsOpen());
  }
  CKeyContainer container;
  EXPECT_EQ(AcquireKeyContainer(nullptr, CRYPT_MACHINE_KEYSET, container), NTE_BAD_KEYSET_PARAM);
  // The name is valid here; what is refused is the missing CRYPT_MACHINE_KEYSET, hence the other
  // code.
  EXPECT_EQ(AcquireKeyContainer(WIDE("ZOLTEventLogger"), 0, container), ERROR_NOT_SUPPORTED);
}

// CRYPT_NEWKEYSET asks for creation, so an existing container is an error and stays as it is. The
// same call without that flag opens it.
TEST_F(CipherTest, NewKeysetNeverReplacesAnExistingContainer) {
#ifdef _WIN32
  GTEST_SKIP() << STAND_IN_CONTAINER;
#endif
  const std::string text = ContainerText(kVectors[0].passphrase, kVectors[0].ivHex);
  WriteContainer(text);
  CKeyContainer container;
  EXPECT_EQ(AcquireKeyContainer(WIDE("ZOLTEventLogger"), CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET, container),
            NTE_EXISTS);
  EXPECT_FALSE(container.IsOpen());
  EXPECT_EQ(ReadFile(ContainerPath()), text);
  EXPECT_EQ(AcquireKeyContainer(WIDE("ZOLTEventLogger"), CRYPT_MACHINE_KEYSET, container), 0u);
  EXPECT_EQ(container.Passphrase(), kVectors[0].passphrase);
  // The last IV byte, from the closing "0f" of the hex text, shows that all 16 were decoded in
  // order.
  EXPECT_EQ(container.Iv()[15], 0x0f);
  container.Release();
  EXPECT_FALSE(container.IsOpen());
  EXPECT_TRUE(container.Passphrase().empty());
}

// Address and capacity are noted before the wipe and compared after it, which shows that the zeros
// are in the original storage and not in a new allocation.
TEST(WipeSecretTest, ZeroesTheWholeStorage) {
  std::string secret = "a clear password of some length";
  const std::size_t capacity = secret.capacity();
  const char* storage = secret.data();
  WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.capacity(), capacity);
  EXPECT_EQ(secret.data(), storage);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(storage[i], '\0') << i;

  std::vector<BYTE> bytes(40, 0xAB);
  // Shrinking keeps the storage, so 30 bytes of 0xAB remain behind the 10 live ones. Wiping just
  // the live elements would miss them.
  bytes.resize(10);
  const BYTE* raw = bytes.data();
  WipeSecret(bytes);
  EXPECT_TRUE(bytes.empty());
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(raw[i], 0) << i;
}

}  // namespace

// The registry hive (memory and file) and the registrar that runs registration scripts on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/com/guid.hpp"
#include "platform/com/hive.hpp"
#include "platform/com/registrar.hpp"
#include "tests/com/test_support.hpp"

namespace kvora::com {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Exercises the registry hive as an in-memory tree, as text and as a file, then runs registration
// scripts and type library records against it. Scripts and parsers report failures as text, so the
// tests compare messages as well as results, and they check that a refused operation leaves the
// hive or the file as it was. Hives are compared whole with ==, which also catches stray keys.
// This helper returns a file's raw bytes for such checks on disk, and yields an empty string when
// the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ComHive, RoundTripsValuesWithEscapes) {
  RegistryHive hive;
  ASSERT_TRUE(hive.SetString("CLSID\\{X}\\InprocServer32", "", "/opt/kvora/lib ComKVORAax.so"));
  ASSERT_TRUE(hive.SetString("Odd", "quote\"name", "C:\\dir\\\"q\"\nline two\r"));
  ASSERT_TRUE(hive.SetString("Odd", "utf8", "S\xC3\xA3o Paulo [x] = ;"));
  ASSERT_TRUE(hive.SetValue("Odd", "count", RegistryValue::Dword(0xDEADBEEF)));
  ASSERT_TRUE(hive.SetString("Odd", "", ""));
  ASSERT_TRUE(hive.CreateKey("Empty\\Programmable"));
  // The key line becomes [HKEY_CLASSES_ROOT\Brackets]in[name], so a reader that stopped at the
  // first ] would cut the name short.
  ASSERT_TRUE(hive.CreateKey("Brackets]in[name"));

  const std::string text = hive.ToText();
  EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32]\n@=\"/opt/kvora/lib "
                      "ComKVORAax.so\"\n"),
            std::string::npos)
      << text;
  // In the text, quotes and backslashes gain a backslash, and line feed and carriage return become
  // \n and \r, so a value always stays on one line.
  EXPECT_NE(text.find("\"quote\\\"name\"=\"C:\\\\dir\\\\\\\"q\\\"\\nline two\\r\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"count\"=dword:deadbeef\n"), std::string::npos);
  EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\Empty\\Programmable]\n"), std::string::npos);

  RegistryHive back;
  std::string error;
  ASSERT_TRUE(RegistryHive::FromText(text, back, error)) << error;
  EXPECT_TRUE(back == hive);
  // Writing the parsed hive again must give the same bytes, so repeated load and save cycles do
  // not alter the file.
  EXPECT_EQ(back.ToText(), text);
  EXPECT_EQ(back.GetString("odd", "QUOTE\"NAME"), "C:\\dir\\\"q\"\nline two\r");
  EXPECT_TRUE(back.KeyExists("Brackets]in[name"));
}

TEST(ComHive, ComparesNamesWithoutCaseAndKeepsTheFirstSpelling) {
  RegistryHive hive;
  hive.SetString("CLSID\\{abc}", "", "one");
  // Both parts of this path differ from the existing key only in case, so the value joins that key
  // and no second one appears.
  hive.SetString("clsid\\{ABC}", "ProgID", "two");
  EXPECT_EQ(hive.SubKeys(""), std::vector<std::string>{"CLSID"});
  EXPECT_EQ(hive.SubKeys("CLSID"), std::vector<std::string>{"{abc}"});
  EXPECT_EQ(hive.GetString("Clsid\\{Abc}", "progid"), "two");
  hive.CreateKey("b");
  hive.CreateKey("A");
  hive.CreateKey("c");
  // The order ignores case too: by plain byte values CLSID would come before b.
  EXPECT_EQ(hive.SubKeys(""), (std::vector<std::string>{"A", "b", "c", "CLSID"}));
  EXPECT_EQ(hive.Values("CLSID\\{abc}").front().first, "");  // the default value first
  EXPECT_TRUE(hive.DeleteKey("CLSID"));
  EXPECT_FALSE(hive.KeyExists("CLSID\\{abc}"));
  EXPECT_FALSE(hive.DeleteKey("CLSID"));
  // The empty path names the root, which cannot be deleted.
  EXPECT_FALSE(hive.DeleteKey(""));
  EXPECT_FALSE(hive.GetString("b", "missing"));
  hive.SetValue("b", "n", RegistryValue::Dword(1));
  EXPECT_FALSE(hive.GetString("b", "n"));  // not a string
  EXPECT_TRUE(hive.DeleteValue("b", "N"));
}

TEST(ComHive, RefusesInvalidPathsAndNames) {
  RegistryHive hive;
  // The 256-character name is one over the limit, as the 255-character one accepted below shows.
  // The last entry gives its length of 5 explicitly, because a plain literal would end at the
  // embedded zero.
  const std::string invalid[] = {
      "a\\\\b", "a\\", "\\a", "tab\there", std::string(256, 'k'), std::string("nul\0x", 5)};
  for (const std::string& bad : invalid) {
    EXPECT_FALSE(hive.CreateKey(bad)) << bad;
    EXPECT_FALSE(hive.SetString(bad, "", "v")) << bad;
  }
  EXPECT_TRUE(hive.CreateKey(std::string(255, 'k')));
  EXPECT_FALSE(hive.SetString("ok", "", std::string("a\0b", 3)));
  EXPECT_FALSE(hive.SetString("ok", std::string("a\0b", 3), "v"));
  std::string deep = "k";
  // Starts at 1 because deep already has one part, and so ends with kMaxKeyDepth + 1 parts, one
  // more than allowed.
  for (std::size_t i = 1; i < kMaxKeyDepth + 1; ++i) deep += "\\k";
  EXPECT_FALSE(hive.CreateKey(deep));
  // Only the one valid key exists. The two refused values did not leave an empty key named ok
  // behind, although that path itself is valid.
  EXPECT_EQ(hive.SubKeys(""), std::vector<std::string>{std::string(255, 'k')});
}

// Covers what the hive's own writer does not produce: a header line, comments, carriage returns,
// and spaces around names, the equals sign and line ends.
TEST(ComHive, ReadsRegeditHeaderCommentsAndCrLf) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n; a comment\r\n"
      "[HKEY_CLASSES_ROOT\\Kvora.Test]\r\n@=\"Test\"\r\n  \"a\" = \"b\"  \r\n";
  RegistryHive hive;
  std::string error;
  ASSERT_TRUE(RegistryHive::FromText(text, hive, error)) << error;
  EXPECT_EQ(hive.GetString("Kvora.Test", ""), "Test");
  EXPECT_EQ(hive.GetString("Kvora.Test", "a"), "b");
}

TEST(ComHive, RejectsMalformedTextWithItsLine) {
  struct Case {
    const char* legend;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"value first", "@=\"x\"\n", "line 1: value before any key"},
      {"other root", "[HKEY_LOCAL_MACHINE\\Software]\n", "line 1: root key other"},
      {"unclosed key", "[HKEY_CLASSES_ROOT\\a\n", "line 1: key line without closing ]"},
      {"empty part", "[HKEY_CLASSES_ROOT\\a\\\\b]\n", "line 1: invalid key path"},
      {"trailing slash", "[HKEY_CLASSES_ROOT\\a\\]\n", "line 1: invalid key path"},
      {"deletion", "[-HKEY_CLASSES_ROOT\\a]\n", "line 1: key deletion"},
      {"bad escape", "[HKEY_CLASSES_ROOT\\a]\n@=\"\\q\"\n", "line 2: unknown escape"},
      {"open string", "[HKEY_CLASSES_ROOT\\a]\n\n@=\"abc\n", "line 3: string without closing"},
      {"after value", "[HKEY_CLASSES_ROOT\\a]\n@=\"a\" x\n", "line 2: text after the value"},
      {"no digits", "[HKEY_CLASSES_ROOT\\a]\n\"n\"=dword:\n", "line 2: dword without hex"},
      {"long dword", "[HKEY_CLASSES_ROOT\\a]\n\"n\"=dword:123456789\n", "line 2: text after"},
      {"no equals", "[HKEY_CLASSES_ROOT\\a]\n\"n\" \"v\"\n", "line 2: missing ="},
      {"binary", "[HKEY_CLASSES_ROOT\\a]\n\"n\"=hex:00\n", "line 2: value is neither"},
      {"stray text", "[HKEY_CLASSES_ROOT\\a]\nhello\n", "line 2: neither a key"},
  };
  for (const Case& c : cases) {
    RegistryHive hive;
    hive.CreateKey("untouched");
    std::string error;
    EXPECT_FALSE(RegistryHive::FromText(c.text, hive, error)) << c.legend;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the wanted text.
    EXPECT_EQ(error.rfind(c.want, 0), 0u) << c.legend << ": " << error;
    // The target hive held a key before the call, so its survival shows that a failed parse does
    // not write into the output.
    EXPECT_TRUE(hive.KeyExists("untouched")) << c.legend;
  }
}

TEST(ComHiveFile, SavesAtomicallyAndLoadsBack) {
  TempDir dir;
  const std::string path = dir.File("config/kvora/classes.reg");
  RegistryHive hive;
  std::string error;
  ASSERT_TRUE(LoadHiveFile(path, hive, error)) << error;  // no file yet: an empty hive
  EXPECT_TRUE(hive.Empty());
  hive.SetString("Kvora.Test", "", "first");
  ASSERT_TRUE(SaveHiveFile(path, hive, error)) << error;  // creates the folders
  ::chmod(path.c_str(), 0600);

  // A reader holding the old file keeps seeing it whole: the new one arrives by rename.
  const int oldFd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);
  // The longer text makes an in-place rewrite visible: the descriptor opened before the save would
  // then read the second value.
  hive.SetString("Kvora.Test", "", "second, longer than the first");
  ASSERT_TRUE(SaveHiveFile(path, hive, error)) << error;
  char buffer[256] = {};
  // Reads one byte less than the buffer, which was zeroed, so the text stays terminated for the
  // string built from it.
  const ssize_t n = ::read(oldFd, buffer, sizeof buffer - 1);
  ::close(oldFd);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer).find("@=\"first\""), std::string::npos);

  RegistryHive back;
  ASSERT_TRUE(LoadHiveFile(path, back, error)) << error;
  EXPECT_TRUE(back == hive);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file's mode is kept
  // Anything beyond the hive itself, such as a leftover from the save, raises this count above 1.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("config/kvora"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

  // The unnamed stream closes at the end of the statement, so the text is on disk before the load
  // below.
  std::ofstream(path) << "[HKEY_CLASSES_ROOT\\a]\n@=oops\n";
  EXPECT_FALSE(LoadHiveFile(path, back, error));
  EXPECT_NE(error.find(path), std::string::npos);
  EXPECT_NE(error.find("line 2"), std::string::npos);

  // A file far larger than any hive is refused rather than read into memory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  // Extends the emptied file to one byte over the limit without writing that much data.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxHiveFileBytes) + 1), 0);
  ::close(fd);
  EXPECT_FALSE(LoadHiveFile(path, back, error));
  EXPECT_NE(error.find("larger than"), std::string::npos);
}

TEST(ComHiveFile, UpdatesUnderAnExclusiveLock) {
  TempDir dir;
  const std::string path = dir.File("classes.reg");
  std::string error;
  HiveLock held;
  ASSERT_TRUE(held.Acquire(path, error)) << error;
  HiveLock other;
  // A second lock object is refused even within the same process, and TryAcquire returns at once
  // instead of waiting for the holder.
  EXPECT_FALSE(other.TryAcquire(path, error));
  EXPECT_NE(error.find("locked"), std::string::npos);
  held.Release();
  EXPECT_TRUE(other.TryAcquire(path, error)) << error;
  other.Release();

  // The callback edits the loaded hive in memory, and returning true lets the result be saved.
  ASSERT_TRUE(UpdateHiveFile(
      path,
      [](RegistryHive& hive, std::string&) {
        hive.SetString("Kvora.Test", "", "x");
        return true;
      },
      error))
      << error;
  const std::string before = ReadFile(path);
  // The key is deleted in memory before the callback returns false, so the unchanged file proves
  // that the edited hive was discarded. The callback's text reaches the caller as the error.
  EXPECT_FALSE(UpdateHiveFile(
      path,
      [](RegistryHive& hive, std::string& why) {
        hive.DeleteKey("Kvora.Test");
        why = "changed my mind";
        return false;
      },
      error));
  EXPECT_EQ(error, "changed my mind");
  EXPECT_EQ(ReadFile(path), before);
}

// The order of precedence is KVORA_REGISTRY, taken as a full path, then XDG_CONFIG_HOME, then
// .config under HOME. All three are set first, so each step down shows the next one taking over.
TEST(ComHiveFile, TakesItsPathFromTheSettings) {
  ScopedEnv env;
  env.Set("KVORA_REGISTRY", "/srv/hive.reg");
  env.Set("XDG_CONFIG_HOME", "/xdg");
  env.Set("HOME", "/home/surveyor");
  EXPECT_EQ(DefaultRegistryPath(), "/srv/hive.reg");
  // An empty setting counts as absent and is not used as a path.
  env.Set("KVORA_REGISTRY", "");
  EXPECT_EQ(DefaultRegistryPath(), "/xdg/kvora/classes.reg");
  env.Set("XDG_CONFIG_HOME", "relative");  // the XDG rules say to ignore it
  EXPECT_EQ(DefaultRegistryPath(), "/home/surveyor/.config/kvora/classes.reg");
  env.Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(DefaultRegistryPath(), "/home/surveyor/.config/kvora/classes.reg");
}

// Must match the class id written out in kScript, since the tests build their lookup paths from
// it.
constexpr char kClassId[] = "{6F8A4C10-3B2D-4E1F-9A7C-5D6E7F809102}";

// The flags differ on purpose: CLSID is shared with other classes and marked NoRemove, while the
// class's own key is ForceRemove and is rebuilt whole. The Kvora.Test keys carry no flag. A val
// line sets a named value on the enclosing key, and a name without = makes a key with no value.
constexpr char kScript[] = R"(HKCR
{
	Kvora.Test.1 = s 'Test Class'
	{
		CLSID = s '{6F8A4C10-3B2D-4E1F-9A7C-5D6E7F809102}'
	}
	Kvora.Test = s 'Test Class'
	{
		CLSID = s '{6F8A4C10-3B2D-4E1F-9A7C-5D6E7F809102}'
		CurVer = s 'Kvora.Test.1'
	}
	NoRemove CLSID
	{
		ForceRemove {6F8A4C10-3B2D-4E1F-9A7C-5D6E7F809102} = s 'Test Class'
		{
			ProgID = s 'Kvora.Test.1'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'MiscStatus' = s '0'
			{
				'1' = s '131473'
			}
			Programmable
			ToolboxBitmap32 = s '%MODULE%, 101'
			Version = s '1.0'
		}
	}
}
)";

// The path contains a space and an apostrophe. The apostrophe also ends quoted text in a script,
// so the replacement must not be scanned as script syntax.
const RegistrarReplacements kModule{{"MODULE", "/opt/kvora/it's here/libtest.so"}};

// Holds entries that the script does not mention. The tests use it both as the starting hive and
// as the expected state after unregistering or a refused script.
RegistryHive HiveWithNeighbours() {
  RegistryHive hive;
  hive.SetString("CLSID\\{00000000-1111-2222-3333-444444444444}", "", "Someone Else");
  hive.SetString("Other.Prog", "", "x");
  return hive;
}

TEST(ComRegistrar, RegistersTheScriptsKeysWithReplacements) {
  RegistryHive hive = HiveWithNeighbours();
  std::string error;
  ASSERT_EQ(RunRegistrarScript(kScript, kModule, RegistrarMode::kRegister, hive, &error), S_OK)
      << error;
  const std::string cls = std::string("CLSID\\") + kClassId;
  EXPECT_EQ(hive.GetString(cls, ""), "Test Class");
  EXPECT_EQ(hive.GetString(cls + "\\InprocServer32", ""), "/opt/kvora/it's here/libtest.so");
  EXPECT_EQ(hive.GetString(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
  // A replacement can sit inside a longer string; the text after %MODULE% is kept.
  EXPECT_EQ(hive.GetString(cls + "\\ToolboxBitmap32", ""), "/opt/kvora/it's here/libtest.so, 101");
  EXPECT_EQ(hive.GetString(cls + "\\MiscStatus\\1", ""), "131473");
  EXPECT_TRUE(hive.KeyExists(cls + "\\Programmable"));
  // The script gives this key no value, so not even an empty default value may appear.
  EXPECT_TRUE(hive.Values(cls + "\\Programmable").empty());
  EXPECT_EQ(hive.GetString("Kvora.Test\\CurVer", ""), "Kvora.Test.1");
  EXPECT_EQ(hive.GetString("CLSID\\{00000000-1111-2222-3333-444444444444}", ""), "Someone Else");
}

TEST(ComRegistrar, UnregisterKeepsNoRemoveKeysAndRegisterAgainGivesTheSameHive) {
  RegistryHive once = HiveWithNeighbours();
  ASSERT_EQ(RunRegistrarScript(kScript, kModule, RegistrarMode::kRegister, once, nullptr), S_OK);

  // Works on a copy, so that once stays as the reference for the later comparisons.
  RegistryHive hive = once;
  ASSERT_EQ(RunRegistrarScript(kScript, kModule, RegistrarMode::kUnregister, hive, nullptr), S_OK);
  EXPECT_TRUE(hive.KeyExists("CLSID"));  // NoRemove
  EXPECT_FALSE(hive.KeyExists(std::string("CLSID\\") + kClassId));
  EXPECT_FALSE(hive.KeyExists("Kvora.Test"));
  EXPECT_FALSE(hive.KeyExists("Kvora.Test.1"));
  // Full equality shows that unregistering removed everything the script added and nothing of the
  // neighbours.
  EXPECT_TRUE(hive == HiveWithNeighbours()) << hive.ToText();

  ASSERT_EQ(RunRegistrarScript(kScript, kModule, RegistrarMode::kRegister, hive, nullptr), S_OK);
  EXPECT_TRUE(hive == once) << hive.ToText();
  ASSERT_EQ(RunRegistrarScript(kScript, kModule, RegistrarMode::kRegister, hive, nullptr), S_OK);
  EXPECT_TRUE(hive == once) << "registering twice differs from once";

  // Unregistering what is not there is harmless and leaves the CLSID key.
  RegistryHive empty;
  ASSERT_EQ(RunRegistrarScript(kScript, kModule, RegistrarMode::kUnregister, empty, nullptr), S_OK);
  // Unregistering must not create keys on the way down, not even the NoRemove one.
  EXPECT_TRUE(empty.Empty());
}

TEST(ComRegistrar, ForceRemoveReplacesTheKeyWhole) {
  RegistryHive hive;
  const std::string cls = std::string("CLSID\\") + kClassId;
  hive.SetString(cls + "\\Stale", "", "left by an older version");
  hive.SetString(cls, "Old", "value");
  // Unlike the class key, this one has no ForceRemove flag, so registering merges into it and
  // keeps the subkey.
  hive.SetString("Kvora.Test\\Extra", "", "kept: Kvora.Test is not ForceRemove");
  ASSERT_EQ(RunRegistrarScript(kScript, kModule, RegistrarMode::kRegister, hive, nullptr), S_OK);
  EXPECT_FALSE(hive.KeyExists(cls + "\\Stale"));
  EXPECT_FALSE(hive.GetString(cls, "Old"));
  EXPECT_TRUE(hive.KeyExists("Kvora.Test\\Extra"));
}

TEST(ComRegistrar, HandlesValuesFlagsAndQuoting) {
  // Inside quotes a doubled percent sign stands for one and a doubled apostrophe for one, so the
  // first value becomes 100% 'quoted'. Numbers are accepted bare in decimal or quoted in
  // hexadecimal.
  const char* script = R"(HKEY_CLASSES_ROOT {
    NoRemove Shared = s 'theirs' {
      val Ours = s '100%% ''quoted'''
      val Count = d 10
      val Mask = d '0x1F'
      Delete Legacy
    }
  })";
  RegistryHive hive;
  hive.SetString("Shared", "Theirs", "stays");
  hive.SetString("Shared\\Legacy\\Deep", "", "old");
  ASSERT_EQ(RunRegistrarScript(script, {}, RegistrarMode::kRegister, hive, nullptr), S_OK);
  EXPECT_EQ(hive.GetString("Shared", "Ours"), "100% 'quoted'");
  EXPECT_EQ(hive.GetValue("Shared", "Count"), RegistryValue::Dword(10));
  EXPECT_EQ(hive.GetValue("Shared", "Mask"), RegistryValue::Dword(0x1F));
  // Delete takes the whole subtree, including the Deep key below it.
  EXPECT_FALSE(hive.KeyExists("Shared\\Legacy"));

  // Puts the key back, because registration removed it and the next run has to show that
  // unregistering leaves it alone.
  hive.SetString("Shared\\Legacy", "", "back again");
  ASSERT_EQ(RunRegistrarScript(script, {}, RegistrarMode::kUnregister, hive, nullptr), S_OK);
  EXPECT_EQ(hive.GetString("Shared", ""), "theirs");  // NoRemove: the key and its default stay
  EXPECT_EQ(hive.GetString("Shared", "Theirs"), "stays");
  EXPECT_FALSE(hive.GetValue("Shared", "Ours"));  // the values the script set go
  EXPECT_FALSE(hive.GetValue("Shared", "Count"));
  EXPECT_TRUE(hive.KeyExists("Shared\\Legacy"));  // Delete acts on registration only
}

TEST(ComRegistrar, RejectsMalformedScriptsAndLeavesTheHive) {
  struct Case {
    const char* legend;
    std::string script;
    const char* want;
  };
  // Opens one level more than allowed and closes none. The expected message is about depth and not
  // about a missing brace, so the limit must apply while descending, before the end of the script
  // is reached.
  std::string deep = "HKCR {";
  for (std::size_t i = 0; i < kMaxScriptDepth + 1; ++i) deep += " k {";
  const std::vector<Case> cases = {
      {"missing brace", "HKCR { A = s 'x' {", "line 1: missing }"},
      {"other root", "HKLM { Software }", "line 1: unsupported root key HKLM"},
      {"no block", "HKCR A", "line 1: expected { after HKCR"},
      {"val at root", "HKCR { val X = s 'y' }", "line 1: val directly under the root key"},
      {"binary type", "HKCR { A = b '00' }", "line 1: unsupported value type b"},
      {"unquoted string", "HKCR { A = s x }", "line 1: a string value must be quoted"},
      {"bad number", "HKCR { A { val N = d 12x } }", "line 1: not a 32-bit number"},
      {"number too big", "HKCR { A { val N = d 4294967296 } }", "line 1: not a 32-bit number"},
      {"unknown replacement", "HKCR {\n A = s '%NOPE%' }", "line 2: unknown replacement %NOPE%"},
      {"lone percent", "HKCR { A = s '50%' }", "line 1: unmatched %"},
      {"open quote", "HKCR {\n\n A = s 'x\n' }", "line 3: quoted text without closing '"},
      {"two flags", "HKCR { NoRemove ForceRemove A }", "line 1: more than one of"},
      {"stray close", "HKCR { } }", "line 1: expected a root key"},
      {"no value", "HKCR { A = s }", "line 1: expected a value after s"},
      {"key with backslash", "HKCR { 'a\\b' }", "line 1: invalid key name"},
      {"too deep", deep, "line 1: keys nested too deep"},
  };
  for (const Case& c : cases) {
    RegistryHive hive = HiveWithNeighbours();
    std::string error;
    EXPECT_EQ(RunRegistrarScript(c.script, kModule, RegistrarMode::kRegister, hive, &error),
              DISP_E_EXCEPTION)
        << c.legend;
    EXPECT_NE(error.find(c.want), std::string::npos) << c.legend << ": " << error;
    // Several scripts name a valid key before their fault, so equality here rules out a
    // half-applied script.
    EXPECT_TRUE(hive == HiveWithNeighbours()) << c.legend;
  }
  RegistryHive hive;
  std::string error;
  // Replacements also work in key names, and the name is checked after the replacement, so a
  // backslash in the value cannot create a nested key.
  EXPECT_EQ(RunRegistrarScript("HKCR { %KEY% }", {{"KEY", "a\\b"}}, RegistrarMode::kRegister, hive,
                               &error),
            DISP_E_EXCEPTION);
  EXPECT_NE(error.find("invalid key name a\\b"), std::string::npos) << error;
  // A script of blanks alone is valid and does nothing.
  EXPECT_EQ(RunRegistrarScript("  \n", {}, RegistrarMode::kRegister, hive, nullptr), S_OK);
  EXPECT_TRUE(hive.Empty());
}

// Damaged copies of good inputs: every one is either accepted or refused, none crashes.
TEST(ComRegistrar, SurvivesDamagedScriptsAndHiveTexts) {
  RegistryHive registered;
  RunRegistrarScript(kScript, kModule, RegistrarMode::kRegister, registered, nullptr);
  const std::string hiveText = registered.ToText();
  // The fixed seed makes every run produce the same damaged inputs, so a failure can be repeated.
  std::mt19937 random(1201);
  // Mostly characters and keyword letters that mean something to the two parsers, so that edits
  // reach deeper than random bytes would.
  const std::string alphabet = "{}='\\\"%[]@ \n\tsdvalNoRemove";
  for (int round = 0; round < 3000; ++round) {
    // A null pointer stands for the script, which is a character array and not a string. The cast
    // gives both list elements the same type, which the loop's list needs.
    for (const std::string* original : {static_cast<const std::string*>(nullptr), &hiveText}) {
      std::string text = original != nullptr ? *original : std::string(kScript);
      const int edits = 1 + static_cast<int>(random() % 4);
      // An edit can cut the text to nothing, and the modulo below would then divide by zero, so
      // the loop stops on empty text.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        switch (random() % 3) {
          case 0:
            text[at] = alphabet[random() % alphabet.size()];
            break;
          case 1:
            // Removes one to eight characters; erase stops at the end of the text if fewer are
            // left.
            text.erase(at, 1 + random() % 8);
            break;
          default:
            text.resize(at);
            break;
        }
      }
      RegistryHive hive;
      std::string error;
      if (original != nullptr) {
        // The result is ignored, since damaged text may still be valid. The test asks only that
        // the call returns.
        RegistryHive::FromText(text, hive, error);
      } else {
        RunRegistrarScript(text, kModule, RegistrarMode::kRegister, hive, &error);
        // Runs on the same hive, so that after an accepted script the unregistering walk finds
        // real keys to remove.
        RunRegistrarScript(text, kModule, RegistrarMode::kUnregister, hive, &error);
      }
    }
  }
}

TEST(ComRegistrar, RunsOnTheHiveFile) {
  TempDir dir;
  const std::string path = dir.File("classes.reg");
  std::string error;
  ASSERT_EQ(RunRegistrarScriptOnFile(path, kScript, kModule, RegistrarMode::kRegister, &error),
            S_OK)
      << error;
  RegistryHive hive;
  ASSERT_TRUE(LoadHiveFile(path, hive, error));
  EXPECT_TRUE(hive.KeyExists("Kvora.Test.1"));
  // The faulty script fails before anything is saved, so the key registered earlier is still in
  // the file when it is loaded again.
  EXPECT_EQ(RunRegistrarScriptOnFile(path, "HKCR {", kModule, RegistrarMode::kUnregister, &error),
            DISP_E_EXCEPTION);
  ASSERT_TRUE(LoadHiveFile(path, hive, error));
  EXPECT_TRUE(hive.KeyExists("Kvora.Test.1"));
  // A hive that cannot be read is not overwritten.
  std::ofstream(path, std::ios::app) << "garbage\n";
  // This code tells an unusable hive file apart from a faulty script, which gives DISP_E_EXCEPTION
  // above.
  EXPECT_EQ(RunRegistrarScriptOnFile(path, kScript, kModule, RegistrarMode::kUnregister, &error),
            REGDB_E_WRITEREGDB);
  EXPECT_NE(ReadFile(path).find("garbage"), std::string::npos);
}

// Major version 1 and minor version 0 form the 1.0 key below. The id differs from kClassId only in
// the last digit of its first group.
constexpr TypeLibDesc kLib{
    {0x6F8A4C11, 0x3B2D, 0x4E1F, {0x9A, 0x7C, 0x5D, 0x6E, 0x7F, 0x80, 0x91, 0x02}},
    "TESTLib",
    "Test 1.0 Type Library",
    1,
    0,
    0x409,
    {}};

TEST(ComTypeLibRegistration, RecordsAndRemovesTheLibrary) {
  RegistryHive hive;
  RegisterTypeLibrary(hive, kLib, "/opt/kvora/libtest.so", "/opt/kvora");
  // The id in text form: the first two of the eight trailing bytes make up the fourth group and
  // the other six the fifth.
  const std::string key = "TypeLib\\{6F8A4C11-3B2D-4E1F-9A7C-5D6E7F809102}\\1.0";
  EXPECT_EQ(hive.GetString(key, ""), "Test 1.0 Type Library");
  // No locale was passed, so the path is recorded under locale 0 and not under the 0x409 held in
  // kLib.
  EXPECT_EQ(hive.GetString(key + "\\0\\win32", ""), "/opt/kvora/libtest.so");
  EXPECT_EQ(hive.GetString(key + "\\FLAGS", ""), "0");
  EXPECT_EQ(hive.GetString(key + "\\HELPDIR", ""), "/opt/kvora");
  EXPECT_EQ(LookUpTypeLibrary(hive, kLib.guid, 1, 0), "/opt/kvora/libtest.so");
  // A lookup for another locale does not fall back to the entry recorded under 0.
  EXPECT_FALSE(LookUpTypeLibrary(hive, kLib.guid, 1, 0, 0x409));

  RegisterTypeLibrary(hive, kLib, "/elsewhere/libtest.so", "", 0x409);
  EXPECT_FALSE(hive.KeyExists(key + "\\0"));  // re-registration replaces the version's record
  EXPECT_EQ(LookUpTypeLibrary(hive, kLib.guid, 1, 0, 0x409), "/elsewhere/libtest.so");
  EXPECT_TRUE(UnregisterTypeLibrary(hive, kLib.guid, 1, 0));
  // The library's only version is gone, so its id key goes with it, while the shared TypeLib key
  // stays.
  EXPECT_FALSE(hive.KeyExists("TypeLib\\{6F8A4C11-3B2D-4E1F-9A7C-5D6E7F809102}"));
  EXPECT_TRUE(hive.KeyExists("TypeLib"));
  // Returns false because nothing is left to remove.
  EXPECT_FALSE(UnregisterTypeLibrary(hive, kLib.guid, 1, 0));
}

}  // namespace
}  // namespace kvora::com

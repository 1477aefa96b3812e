// Files: the POSIX code on a temporary folder, with faults injected under it; the in-memory fake
// that the control's tests use; the data folder rule. Mended fault: a FIFO held the creation
// until a reader came (for ever, with none).
#include "platform/kernel/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/kernel/memory_file_system.hpp"
#include "tests/platform/fifo_rescue.hpp"

namespace kvora::platform {
namespace {

using F = FaultInjectingPosixCalls;

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvora-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string dir_;
  PosixFileSystem files_;
};

TEST_F(PosixFiles, ReplacesAFileButNotOneAnotherWriterHolds) {
  const std::string path = Path("survey.pgl");
  Write(path, "old contents");
  Opened<File> first = files_.CreateForWriting(path, ParentFolders::kMustExist);
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(Read(path), "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  EXPECT_EQ(first.object->Append("kept", 4).count, 4u);
  Opened<File> second = files_.CreateForWriting(path, ParentFolders::kMustExist);
  EXPECT_FALSE(second);
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_EQ(Read(path), "kept") << "a refused creation must not empty the held file";

  EXPECT_EQ(first.object->Close(), 0);
  EXPECT_EQ(first.object->Close(), EBADF);
  EXPECT_TRUE(files_.CreateForWriting(path, ParentFolders::kMustExist));
}

TEST_F(PosixFiles, OnlyRegularFilesAreTakenAndNothingElseBlocks) {
  const std::string lonely = Path("lonely.fifo");
  const std::string heard = Path("heard.fifo");
  ASSERT_TRUE(kvora::testing::FifoRescue::Make(lonely));
  ASSERT_TRUE(kvora::testing::FifoRescue::Make(heard));
  const int reader = ::open(heard.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::filesystem::create_directory(Path("folder"));
  struct Case {
    const char* legend;
    std::string path;
    bool notRegular;  // the error says so (a folder gives its own)
  };
  const Case cases[] = {
      {"a FIFO nobody reads", lonely, true},
      {"a FIFO with a reader", heard, true},
      {"a device", "/dev/null", true},
      {"a folder", Path("folder"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    kvora::testing::FifoRescue rescue({c.path});
    const Opened<File> opened = files_.CreateForWriting(c.path, ParentFolders::kMustExist);
    EXPECT_FALSE(rescue.Finish()) << "the creation blocked";
    EXPECT_EQ(opened.object, nullptr);
    EXPECT_NE(opened.error, 0);
    if (c.notRegular) {
      EXPECT_EQ(opened.error, kNotARegularFile);
    }
  }
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing went into the FIFO
  ::close(reader);
  // A regular file beside them is taken as before.
  EXPECT_NE(files_.CreateForWriting(Path("survey.pgl"), ParentFolders::kMustExist).object, nullptr);
}

TEST_F(PosixFiles, MakesMissingFoldersOnlyWhenAsked) {
  const std::string path = Path("data/dados/teste.pgl");
  Opened<File> refused = files_.CreateForWriting(path, ParentFolders::kMustExist);
  EXPECT_EQ(refused.error, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(Path("data")));

  Opened<File> made = files_.CreateForWriting(path, ParentFolders::kCreate);
  ASSERT_TRUE(made) << made.error;
  EXPECT_TRUE(std::filesystem::is_directory(Path("data/dados")));
  // Folders that exist already are fine.
  made.object->Close();
  EXPECT_TRUE(files_.CreateForWriting(path, ParentFolders::kCreate));
  EXPECT_EQ(files_.CreateForWriting("", ParentFolders::kCreate).error, ENOENT);
}

TEST_F(PosixFiles, ANewRecordingKeepsTheEarlierOneUnderItsTime) {
  const std::string path = Path("dados/teste.pgl");
  std::string kept;
  // Nothing there yet, then an empty file: nothing to keep.
  Opened<File> first = files_.CreateKeepingEarlier(path, ParentFolders::kCreate, &kept);
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(kept, "");
  first.object->Close();
  EXPECT_TRUE(files_.CreateKeepingEarlier(path, ParentFolders::kCreate, &kept));
  EXPECT_EQ(kept, "");

  // 2026-12-20 17:43:12 UTC, twice: the second earlier file gets a number after the time.
  const timespec times[2] = {{1797788592, 0}, {1797788592, 0}};
  for (const std::string& expected :
       {Path("dados/teste-20261220T174312Z.pgl"), Path("dados/teste-20261220T174312Z-2.pgl")}) {
    Write(path, "earlier survey");
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Opened<File> next = files_.CreateKeepingEarlier(path, ParentFolders::kCreate, &kept);
    ASSERT_TRUE(next) << next.error;
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(Read(expected), "earlier survey");
    EXPECT_EQ(Read(path), "");
  }

  // A file another writer holds is neither moved nor emptied.
  Opened<File> held = files_.CreateForWriting(path, ParentFolders::kCreate);
  ASSERT_TRUE(held);
  held.object->Append("live", 4);
  EXPECT_FALSE(files_.CreateKeepingEarlier(path, ParentFolders::kCreate, &kept));
  EXPECT_EQ(kept, "");
  EXPECT_EQ(Read(path), "live");

  EXPECT_EQ(KeptFileName("teste", 0, 1), "teste-19700101T000000Z");
  EXPECT_EQ(KeptFileName("a.b/teste", 0, 3), "a.b/teste-19700101T000000Z-3");
}

TEST_F(PosixFiles, AppendCarriesOnAfterShortWritesAndInterruptions) {
  F calls;
  PosixFileSystem files(calls);
  Opened<File> f = files.CreateForWriting(Path("a.bin"), ParentFolders::kMustExist);
  ASSERT_TRUE(f);
  calls.Inject(F::Call::kWrite, F::Fault::Short(3));
  calls.Inject(F::Call::kWrite, F::Fault::Error(EINTR));
  calls.Inject(F::Call::kWrite, F::Fault::Short(1));
  const IoResult r = f.object->Append("0123456789", 10);
  EXPECT_EQ(r.count, 10u);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(calls.CallCount(F::Call::kWrite), 4);
  f.object->Close();
  EXPECT_EQ(Read(Path("a.bin")), "0123456789");
}

// A full disk used to leave the part of a record that fitted, and the next append went on after
// it: a file that no reader could walk. Now a cut append is undone and the next starts there.
TEST_F(PosixFiles, AFullDiskNeverCutsARecord) {
  F calls;
  PosixFileSystem files(calls);
  Opened<File> f = files.CreateForWriting(Path("b.bin"), ParentFolders::kMustExist);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.object->Append("head|", 5).count, 5u);
  calls.Inject(F::Call::kWrite, F::Fault::Short(4));
  calls.Inject(F::Call::kWrite, F::Fault::Error(ENOSPC));
  const IoResult r = f.object->Append("0123456789", 10);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.error, ENOSPC);
  EXPECT_EQ(Read(Path("b.bin")), "head|");
  // The room is back: the next record follows the last whole one.
  EXPECT_EQ(f.object->Append("next|", 5).count, 5u);
  EXPECT_EQ(Read(Path("b.bin")), "head|next|");
  // (A device such as /dev/full is no longer taken at all: only regular files are.)
}

// When even the undoing fails, nothing more is written until it has been done: the next append
// does it first, and the close does it at the latest.
TEST_F(PosixFiles, ACutRecordThatCannotBeUndoneAtOnceIsUndoneBeforeAnythingElse) {
  F calls;
  PosixFileSystem files(calls);
  Opened<File> f = files.CreateForWriting(Path("c.bin"), ParentFolders::kMustExist);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.object->Append("one|", 4).count, 4u);
  calls.Inject(F::Call::kWrite, F::Fault::Short(3));
  calls.Inject(F::Call::kWrite, F::Fault::Error(ENOSPC));
  calls.Inject(F::Call::kFtruncate, F::Fault::Error(EIO));
  EXPECT_EQ(f.object->Append("two|", 4).error, ENOSPC);
  EXPECT_EQ(Read(Path("c.bin")), "one|two");
  calls.Inject(F::Call::kFtruncate, F::Fault::Error(EIO));
  const int writes = calls.CallCount(F::Call::kWrite);
  EXPECT_EQ(f.object->Append("three|", 6).error, EIO);
  EXPECT_EQ(calls.CallCount(F::Call::kWrite), writes) << "written after a cut record";
  EXPECT_EQ(f.object->Append("four|", 5).count, 5u);
  EXPECT_EQ(Read(Path("c.bin")), "one|four|");

  calls.Inject(F::Call::kWrite, F::Fault::Short(2));
  calls.Inject(F::Call::kWrite, F::Fault::Error(EIO));
  calls.Inject(F::Call::kFtruncate, F::Fault::Error(EIO));
  EXPECT_EQ(f.object->Append("five|", 5).error, EIO);
  EXPECT_EQ(f.object->Close(), 0);
  EXPECT_EQ(Read(Path("c.bin")), "one|four|");
}

TEST_F(PosixFiles, CloseThroughAHandleSyncsWhenAsked) {
  F calls;
  PosixFileSystem files(calls);
  FileTable table;
  const Handle data =
      table.Add(files.CreateForWriting(Path("d"), ParentFolders::kMustExist).object);
  const Handle raw = table.Add(files.CreateForWriting(Path("r"), ParentFolders::kMustExist).object);
  ASSERT_TRUE(IsOpenHandle(data) && IsOpenHandle(raw));
  EXPECT_EQ(AppendFile(table, data, "xy", 2).count, 2u);

  EXPECT_EQ(CloseFile(table, raw), 0);
  EXPECT_EQ(calls.CallCount(F::Call::kFsync), 0);
  calls.Inject(F::Call::kFsync, F::Fault::Error(EIO));
  EXPECT_EQ(CloseFile(table, data, FileSync::kYes), EIO);
  EXPECT_EQ(calls.CallCount(F::Call::kFsync), 1);
  EXPECT_EQ(calls.CallCount(F::Call::kClose), 2) << "closed although the sync failed";

  for (const Handle h : {Handle{0}, kInvalidHandleValue, data}) {
    const IoResult r = AppendFile(table, h, "z", 1);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.error, EBADF);
    EXPECT_EQ(CloseFile(table, h), EBADF);
  }
}

TEST(MemoryFileSystem, KeepsBytesAndInjectsFaults) {
  MemoryFileSystem fs;
  Opened<File> f = fs.CreateForWriting("/data/survey.pgl", ParentFolders::kMustExist);
  ASSERT_TRUE(f);
  EXPECT_EQ(fs.CreateForWriting("/data/survey.pgl", ParentFolders::kMustExist).error, EWOULDBLOCK);
  fs.SetFreeSpace(6);
  EXPECT_EQ(f.object->Append("head", 4).count, 4u);
  const IoResult r = f.object->Append("rest", 4);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.error, ENOSPC);
  EXPECT_EQ(fs.FreeSpace(), 2u) << "the cut write gave its room back";
  EXPECT_EQ(f.object->Append("re", 2).count, 2u);
  // A short write is undone too; one whose undoing fails stays until the next append.
  fs.SetFreeSpace(100);
  fs.InjectShortWrite(1, EIO);
  EXPECT_EQ(f.object->Append("xy", 2).error, EIO);
  fs.InjectShortWrite(1, EIO);
  fs.FailRollBacks(true);
  EXPECT_EQ(f.object->Append("zw", 2).error, EIO);
  EXPECT_EQ(fs.Text("/data/survey.pgl"), "headrez");
  EXPECT_EQ(f.object->Append("st", 2).error, EIO) << "nothing after a cut record";
  fs.FailRollBacks(false);
  EXPECT_EQ(f.object->Append("st", 2).count, 2u);
  EXPECT_EQ(fs.ShortAppends(), 3);
  EXPECT_EQ(f.object->Sync(), 0);
  EXPECT_EQ(f.object->Close(), 0);
  EXPECT_EQ(fs.Text("/data/survey.pgl"), "headrest");
  EXPECT_EQ(fs.SyncCount("/data/survey.pgl"), 1);
  EXPECT_FALSE(fs.IsOpen("/data/survey.pgl"));

  // Replacing gives the disk its space back.
  Opened<File> again = fs.CreateForWriting("/data/survey.pgl", ParentFolders::kMustExist);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs.Text("/data/survey.pgl"), "");
  EXPECT_EQ(again.object->Append("new", 3).count, 3u);

  fs.HoldElsewhere("/data/echo.txt", true);
  fs.RefuseCreate("/data/other", EACCES);
  EXPECT_EQ(fs.CreateForWriting("/data/echo.txt", ParentFolders::kMustExist).error, EWOULDBLOCK);
  EXPECT_EQ(fs.CreateForWriting("/data/other", ParentFolders::kMustExist).error, EACCES);
  EXPECT_EQ(fs.Contents("/data/other"), nullptr);

  fs.RemoveFolder("/share/kvora");
  EXPECT_EQ(fs.CreateForWriting("/share/kvora/dados/teste.pgl", ParentFolders::kMustExist).error,
            ENOENT);
  EXPECT_TRUE(fs.CreateForWriting("/share/kvora/dados/teste.pgl", ParentFolders::kCreate));
  EXPECT_TRUE(fs.CreateForWriting("/share/kvora/x", ParentFolders::kMustExist));
  EXPECT_EQ(fs.Created(),
            (std::vector<std::string>{"/data/survey.pgl", "/share/kvora/dados/teste.pgl",
                                      "/share/kvora/x"}));
}

TEST(DataDirectory, FollowsTheSettingThenXdgThenHome) {
  struct Case {
    const char* kvora;
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/kvora", "/x", "/home/u", "/srv/kvora"},
      {nullptr, "/home/u/.data", "/home/u", "/home/u/.data/kvora"},
      {"", "", "/home/u", "/home/u/.local/share/kvora"},
      {nullptr, "relative/data", "/home/u", "/home/u/.local/share/kvora"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DataDirectoryFrom(c.kvora, c.xdg, c.home), c.want)
        << (c.kvora ? c.kvora : "-") << " " << (c.xdg ? c.xdg : "-");
  }
  EXPECT_FALSE(DataDirectory().empty());
}

}  // namespace
}  // namespace kvora::platform

/*
 * Checks IniFile against real files in a temporary directory: how text is parsed and rewritten,
 * when a write reaches the disk, and what is reported when it does not. The fixture's Open
 * configures the object and loads the path, so a test that needs another path or a special file
 * there prepares it first. Results are then compared as exact bytes with ReadBytes, next to the
 * messages the error hook gathers in errors. Resetting owned runs the destructor, which is how the
 * tests see what destruction writes.
 */
#include "app/settings/ini_file.h"
#include "settings_test_util.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro {
namespace {

using test::ReadBytes;
using test::WriteBytes;
namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
protected:
    // Opens the file (after writing it when content is given) in a fresh ini.
    IniFile& Open(const char* content = nullptr)
    {
        // Null leaves the path as the test prepared it: missing, read-only, a link or a FIFO. An
        // empty string would create an empty file instead.
        if (content != nullptr)
            WriteBytes(path, content);
        // An earlier IniFile still held here is destroyed only after the new content was written,
        // and its last write could replace that content. Tests that open twice therefore reset
        // owned first.
        owned = std::make_unique<IniFile>();
        // The hook goes in before the file name, because SetFileName already loads the file and
        // may report a failure.
        owned->SetErrorHook([this](const std::string& message) { errors.push_back(message); });
        owned->SetDefaultSection("CONFIG");
        owned->SetFileName(path);
        return *owned;
    }

    QTemporaryDir dir; // declared first: outlives the storage, which writes once more when destroyed
    // Built from dir, so it must stay declared after it.
    fs::path path = fs::path(dir.path().toStdString()) / "Tessaro_Update.ini";
    // Must outlive owned, whose destructor may still call the hook that appends here; members are
    // destroyed in reverse order.
    std::vector<std::string> errors;
    std::unique_ptr<IniFile> owned;
};

TEST_F(IniFileTest, LoadingDropsCommentsBlanksAndLinesBeforeTheFirstSection)
{
    // One input for many rules: blanks around the header, the key and the value, a control
    // character at the end of a value, and lines ended by CRLF, LF or CR alone. The blanks inside
    // "v a l" must survive.
    IniFile& ini = Open("stray=1\r\n; comment\r\n\r\n  [ Main ]  \r\n\tKey  =  v a l \x01\r\n"
                        "no value line\r\n;x=2\r\n[CONFIG]\nDEVICE=\xC4SN\r[Main]\r\nKey=second\r\n");
    EXPECT_EQ(ini.ReadString("Main\\Key", "-"), "second"); // the last section of a name counts
    EXPECT_EQ(ini.ReadString("Device", "-"), "\xC4SN");
    EXPECT_EQ(ini.ReadString("Main\\stray", "-"), "-");
    // A line without "=" is no value to a reader, yet it stays in its section and is written back
    // below.
    EXPECT_EQ(ini.ReadString("Main\\no value line", "-"), "-");

    // Flush rewrites even though no value was changed, which shows what loading kept.
    ASSERT_TRUE(ini.Flush());
    // Both Main sections come back separately and in their old order. Each section ends with an
    // empty line, and every line end is now CRLF.
    EXPECT_EQ(ReadBytes(path), "[Main]\r\nKey=v a l\r\nno value line\r\n\r\n"
                               "[CONFIG]\r\nDEVICE=\xC4SN\r\n\r\n"
                               "[Main]\r\nKey=second\r\n\r\n");
    EXPECT_TRUE(errors.empty());
}

TEST_F(IniFileTest, LowerCaseNamesAreFoundAndTheKeyTakesTheWritersSpelling)
{
    IniFile& ini = Open("[config]\r\ndevice=  SN 0815  \r\nother=x\r\n");
    EXPECT_EQ(ini.ReadString("Device", ""), "SN 0815");
    // The value is the same as before, but the write still replaces the key's spelling. The
    // section keeps its lower-case name and the line its place before "other".
    ASSERT_TRUE(ini.WriteString("DEVICE", "SN 0815"));
    EXPECT_EQ(ReadBytes(path), "[config]\r\nDEVICE=SN 0815\r\nother=x\r\n\r\n");
}

TEST_F(IniFileTest, TheLastOfTwoEqualKeysIsReadAndReplaced)
{
    IniFile& ini = Open("[CONFIG]\r\nDEVICE=first\r\nDEVICE=second\r\n");
    EXPECT_EQ(ini.ReadString("Device", ""), "second");
    // Reading and writing must pick the same line. If the write went to the first one, the next
    // read would still return "second".
    ASSERT_TRUE(ini.WriteString("DEVICE", "new"));
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=first\r\nDEVICE=new\r\n\r\n");
}

TEST_F(IniFileTest, WritesAppendKeysAndSectionsAndKeepValuesRaw)
{
    IniFile& ini = Open("[Main]\r\nA=1\r\n");
    // Only the first "=" divides key from value, so the value is x="y";z, with its quotes and
    // semicolon untouched.
    ASSERT_TRUE(ini.WriteString("Main\\B", "x=\"y\";z"));
    ASSERT_TRUE(ini.WriteInteger("Sub\\Dir\\C", -3)); // section "Sub\Dir": the key follows the last backslash
    ASSERT_TRUE(ini.WriteString("\\D", ""));          // no section named: the default one
    // A new key goes to the end of its section and a new section to the end of the file, in the
    // order of the writes.
    EXPECT_EQ(ReadBytes(path), "[Main]\r\nA=1\r\nB=x=\"y\";z\r\n\r\n[Sub\\Dir]\r\nC=-3\r\n\r\n[CONFIG]\r\nD=\r\n\r\n");
    EXPECT_EQ(ini.ReadString("main\\b", ""), "x=\"y\";z");
}

TEST_F(IniFileTest, MissingDirectoryIsCreatedAtTheFirstRewrite)
{
    // Two missing levels, so a single directory creation would not be enough.
    path = path.parent_path() / "a" / "b" / "Tessaro_Update.ini";
    IniFile& ini = Open();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(ini.ReadString("Device", "dflt"), "dflt");
    ASSERT_TRUE(ini.WriteString("DEVICE", "1"));
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=1\r\n\r\n");
}

TEST_F(IniFileTest, ReadOnlyFileChangesNeitherMemoryNorDisk)
{
    // The comment line is a marker: any rewrite would drop it, so equal bytes at the end prove
    // that none took place.
    const char* content = "; keep me\r\n[CONFIG]\r\nDEVICE=old\r\n";
    WriteBytes(path, content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto time = fs::last_write_time(path);
    IniFile& ini = Open();
    EXPECT_TRUE(ini.IsReadOnly());
    // A read-only file refuses the write and returns false, both for an existing key and for a new
    // one. An unwritable location, tested next, accepts it into memory.
    EXPECT_FALSE(ini.WriteString("DEVICE", "new"));
    EXPECT_FALSE(ini.WriteString("Main\\ShowCmd", "1"));
    ini.BeginUpdate();
    EXPECT_FALSE(ini.WriteString("DEVICE", "new"));
    ini.EndUpdate();
    EXPECT_EQ(ini.ReadString("Device", ""), "old");
    EXPECT_FALSE(ini.ValueExists("Main\\ShowCmd"));
    // Destruction must find nothing to save, as the refused writes left no change behind.
    owned.reset();
    EXPECT_EQ(ReadBytes(path), content);
    EXPECT_EQ(fs::last_write_time(path), time);
}

// Settings that cannot be saved are said so once, not at every write; a write that
// works again clears that, so a later failure is told again.
TEST_F(IniFileTest, UnwritableLocationIsToldOnceAndMemoryKeepsTheValue)
{
    const fs::path blocker = path.parent_path() / "sub";
    WriteBytes(blocker, "");
    path = blocker / "Tessaro_Update.ini"; // below a regular file: no directory can be made there
    IniFile& ini = Open();
    // True means that the value was taken into memory, although saving it failed. Flush is the
    // call whose result tells of the disk.
    EXPECT_TRUE(ini.WriteString("DEVICE", "kept"));
    EXPECT_EQ(ini.ReadString("Device", ""), "kept");
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix; the system's own error text follows and is not
    // compared.
    EXPECT_EQ(errors[0].rfind("Settings cannot be saved. Cannot create folder \"" + blocker.string() + "\": ", 0), 0u)
        << errors[0];
    EXPECT_FALSE(ini.Flush());
    EXPECT_TRUE(ini.WriteString("DEVICE", "again"));
    EXPECT_EQ(errors.size(), 1u);

    // With the blocking file gone the folder can be made, so the Flush below saves "again" from
    // memory and ends the silence about failures.
    fs::remove(blocker);
    EXPECT_TRUE(ini.Flush());
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=again\r\n\r\n");
    // By now "sub" is a directory holding the settings file. Putting a regular file back in its
    // place makes the next save fail, which must give the second message.
    fs::remove_all(blocker);
    WriteBytes(blocker, "");
    EXPECT_FALSE(ini.Flush());
    EXPECT_EQ(errors.size(), 2u);
    owned.reset(); // the unsaved copy is tried once more, and not told again
    EXPECT_EQ(errors.size(), 2u);
}

TEST_F(IniFileTest, FileThatCannotBeReadReportsTheLoadFailure)
{
    fs::create_directory(path); // exists, but no file can be read from it
    // Built by hand rather than with Open, which discards the result of SetFileName. No default
    // section is set, so the read below names CONFIG itself.
    owned = std::make_unique<IniFile>();
    owned->SetErrorHook([this](const std::string& message) { errors.push_back(message); });
    EXPECT_FALSE(owned->SetFileName(path));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Cannot open file \"" + path.string() + "\". ", 0), 0u) << errors[0];
    EXPECT_EQ(owned->ReadString("CONFIG\\Device", "d"), "d");
    EXPECT_EQ(errors.size(), 1u); // reported once, not at every access
}

TEST_F(IniFileTest, SymbolicLinkIsReplacedByARegularFileAndItsTargetKept)
{
    const fs::path target = path.parent_path() / "precious.conf";
    const char* precious = "[CONFIG]\r\nDEVICE=A\r\n";
    WriteBytes(target, precious);
    fs::create_symlink(target, path);
    IniFile& ini = Open();
    EXPECT_EQ(ini.ReadString("Device", ""), "A"); // read through the link
    // The rewrite puts a new file under the link's name instead of writing through the link, so
    // the target keeps its bytes.
    ASSERT_TRUE(ini.WriteString("DEVICE", "B"));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=B\r\n\r\n");
    EXPECT_EQ(ReadBytes(target), precious);
}

TEST_F(IniFileTest, RewriteKeepsThePermissionsAndLeavesNoOtherFile)
{
    WriteBytes(path, "[CONFIG]\r\nDEVICE=A\r\n");
    // Mode 0640 is neither the 0644 nor the 0600 that new files commonly get, so finding it after
    // the rewrite shows that it was carried over.
    const auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(path, perms);
    ASSERT_TRUE(Open().WriteString("DEVICE", "B"));
    EXPECT_EQ(fs::status(path).permissions(), perms);
    // The directory must hold the settings file alone: no temporary file may stay behind after a
    // rewrite.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{path});
}

// A FIFO in the file's place is a file that cannot be read, and nothing is ever written
// into it. A reader is held open so that a write into it would succeed rather than block.
TEST_F(IniFileTest, FifoIsReportedAsUnreadableAndNeverWrittenInto)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer that never comes.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    IniFile& ini = Open();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Cannot open file \"" + path.string() + "\". ", 0), 0u) << errors[0];
    EXPECT_TRUE(ini.WriteString("DEVICE", "kept")); // the memory copy keeps it
    EXPECT_EQ(ini.ReadString("Device", ""), "kept");
    EXPECT_FALSE(ini.Flush());
    EXPECT_EQ(errors.size(), 1u) << "the file was reported at loading: not again at saving";
    owned.reset();
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0); // nothing arrived: end of file or EAGAIN
    ::close(reader);
    // Unlike a symbolic link, the FIFO is not replaced by a regular file either.
    EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
}

TEST_F(IniFileTest, ChangeByAnotherProgramIsLoadedAtTheNextAccess)
{
    IniFile& ini = Open("[CONFIG]\r\nDEVICE=A\r\n");
    ASSERT_TRUE(ini.WriteString("DEVICE", "B"));
    ASSERT_TRUE(ini.WriteString("Main\\X", "1")); // own writes in the same tick are not taken for foreign ones
    EXPECT_EQ(ini.ReadString("Device", ""), "B");

    const auto ownTime = fs::last_write_time(path);
    WriteBytes(path, "[CONFIG]\r\nDEVICE=C\r\n");
    // Two seconds ahead, so the change is visible even where the file system keeps coarse times.
    fs::last_write_time(path, ownTime + std::chrono::seconds(2));
    EXPECT_EQ(ini.ReadString("Device", ""), "C");
    // Loading replaces the whole memory copy, so a key missing from the foreign file is gone.
    EXPECT_FALSE(ini.ValueExists("Main\\X"));
}

TEST_F(IniFileTest, BatchesNestAndOnlyTheOutermostEndWrites)
{
    IniFile& ini = Open();
    ini.BeginUpdate();
    ini.BeginUpdate();
    ASSERT_TRUE(ini.WriteString("DEVICE", "1"));
    // Depth goes from two to one here: the write stays in memory, and so does the next one.
    ini.EndUpdate();
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(ini.WriteString("DEVICE", "2"));
    EXPECT_FALSE(fs::exists(path));
    ini.EndUpdate();
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=2\r\n\r\n");
    ini.EndUpdate(); // unbalanced end: ignored
}

TEST_F(IniFileTest, BatchNeitherReloadsNorKeepsAForeignChangeAndAlwaysRewrites)
{
    // The comment line and the foreign value would both show in the final bytes if the batch had
    // not rewritten the file from memory.
    IniFile& ini = Open("; comment\r\n[CONFIG]\r\nDEVICE=A\r\n");
    ini.BeginUpdate();
    const auto time = fs::last_write_time(path);
    WriteBytes(path, "[CONFIG]\r\nDEVICE=foreign\r\n");
    fs::last_write_time(path, time + std::chrono::seconds(2));
    EXPECT_EQ(ini.ReadString("Device", ""), "A");
    ini.EndUpdate(); // nothing changed, yet the memory copy is written
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=A\r\n\r\n");
}

TEST_F(IniFileTest, AutoFlushOffKeepsWritesInMemoryUntilFlush)
{
    IniFile& ini = Open("[CONFIG]\r\nDEVICE=A\r\n");
    ini.SetAutoFlush(false);
    ASSERT_TRUE(ini.WriteString("DEVICE", "B"));
    // Still the original bytes, without the empty line that a rewrite adds after a section.
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=A\r\n");
    ASSERT_TRUE(ini.Flush());
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=B\r\n\r\n");
}

// Destruction writes what the file lacks, and only with FlushOnDestroy: a file just
// written (or never changed) is not written again.
TEST_F(IniFileTest, DestructionWritesOnlyUnsavedChangesAndOnlyWithFlushOnDestroy)
{
    const char* content = "; comment\r\n[CONFIG]\r\nDEVICE=A\r\n";
    IniFile& off = Open(content);
    // With both switches off, "B" exists only in memory and is lost with the object.
    off.SetFlushOnDestroy(false);
    off.SetAutoFlush(false);
    ASSERT_TRUE(off.WriteString("DEVICE", "B"));
    owned.reset();
    EXPECT_EQ(ReadBytes(path), content);

    Open();
    owned.reset();
    EXPECT_EQ(ReadBytes(path), content) << "nothing changed, nothing written";

    // FlushOnDestroy is left at its default here, so the unsaved "B" is written by the destructor.
    IniFile& on = Open();
    on.SetAutoFlush(false);
    ASSERT_TRUE(on.WriteString("DEVICE", "B"));
    owned.reset();
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=B\r\n\r\n");

    ASSERT_TRUE(Open().WriteString("DEVICE", "C")); // written at once
    struct stat written {};
    // Content could not tell a second write of "C" from none, but the inode number can.
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    owned.reset();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, written.st_ino) << "every rewrite is a new file: none happened";
}

TEST_F(IniFileTest, IntegerForms)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // "$" and "0x" mark hexadecimal and one sign may stand before them, so "-$10" is -16. A prefix
    // or sign without digits fails. The range is not symmetric: -2147483648 fits, 2147483648 does
    // not.
    const Case cases[] = {
        {"42", true, 42},
        {"$1F", true, 31},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"-5", true, -5},
        {"+7", true, 7},
        {"-$10", true, -16},
        {"", true, 0},
        {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"12a", false, 0},
        {"abc", false, 0},
        {"2147483648", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {"+-5", false, 0},
        {"--5", false, 0},
        {"1 2", false, 0},
        {"1.5", false, 0},
        {"-", false, 0},
    };
    IniFile& ini = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(ini.WriteString("N", c.text));
        // The default of 99 serves an absent key only; a present but empty value reads as 0.
        const IntRead read = ini.ReadInteger("N", 99);
        EXPECT_EQ(read.ok(), c.ok);
        if (c.ok)
            EXPECT_EQ(read.value, c.value);
        else
            EXPECT_EQ(read.error, "'" + std::string(c.text) + "' is not a valid integer value.");
    }
    const IntRead absent = ini.ReadInteger("Other\\N", 99);
    EXPECT_TRUE(absent.ok());
    EXPECT_EQ(absent.value, 99);
    EXPECT_TRUE(errors.empty()); // conversion errors reach the hook only when a caller reports them
}

} // namespace
} // namespace tessaro

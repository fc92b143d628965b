/*
 * Tests share modes, the file lookup and shared text files against a real directory on the host.
 * The fixture mounts a temporary directory as drive C:, so a test can make or check a file through
 * the host and reach the same file through a DOS path such as C:\LOG.TXT. setShareMode leaves a
 * global mode behind, and the fixture resets the runtime modules on both sides of a test.
 */
#include "term/share_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pc/machine.h"
#include "runtime/io_check.h"
#include "runtime/module_reset.h"
#include "runtime/text_file.h"

using namespace term;
namespace fs = std::filesystem;

namespace {

class ShareFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two runs at the same time apart. Tests of one run reuse the path,
        // so TearDown has to remove it.
        dir_ = fs::temp_directory_path() / ("share_files_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        pc::Config cfg;
        cfg.drives[0] = dir_.string();
        pc::bootForTest(cfg);
        runtime::resetModules();
    }
    void TearDown() override {
        runtime::resetModules();
        fs::remove_all(dir_);
    }
    void makeFile(const std::string& name, const std::string& text) {
        // Binary mode keeps CR LF as written. The unnamed stream closes at the end of the
        // statement, so the file is complete on return.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // A missing file reads as an empty string, the same as an empty one.
    std::string readFile(const std::string& name) {
        std::ifstream f(dir_ / name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

// The low digit is 2 in each case; only the high digit follows the sharing: 4 for both, 2 for
// read, 3 for write, 1 for neither.
TEST_F(ShareFiles, ShareModeTable) {
    struct Case {
        bool read, write;
        uint8_t mode;
    } cases[] = {{true, true, 0x42}, {true, false, 0x22}, {false, true, 0x32}, {false, false, 0x12}};
    for (const Case& c : cases) {
        setShareMode(c.read, c.write);
        EXPECT_EQ(runtime::fileMode(), c.mode) << c.read << c.write;
        EXPECT_EQ(shareModeFor(c.read, c.write), c.mode);
    }
}

TEST_F(ShareFiles, FileExistsLooksAtTheNameOnly) {
    makeFile("QUIZGATE.ANS", "x");
    fs::create_directories(dir_ / "SUBDIR");
    EXPECT_TRUE(fileExists("C:\\QUIZGATE.ANS"));
    EXPECT_TRUE(fileExists("C:\\quizgate.ans"));
    EXPECT_FALSE(fileExists("C:\\QUIZGATE.ASC"));
    EXPECT_FALSE(fileExists("C:\\SUBDIR"));      // a directory is no file
    EXPECT_FALSE(fileExists("C:\\QUIZ*.ANS"));   // no wildcards
    EXPECT_FALSE(fileExists("C:\\QUIZGATE.AN?"));
    EXPECT_FALSE(fileExists(""));
}

TEST_F(ShareFiles, FileExistsCutsTheNameAt79) {
    std::string name(79 - 3, 'N');  // "C:\" + 76 characters = 79
    makeFile(name, "x");
    EXPECT_TRUE(fileExists("C:\\" + name));
    // The added letters start at character 80, so the cut restores the existing name.
    EXPECT_TRUE(fileExists("C:\\" + name + "IGNORED"));
    // One N fewer makes 78 characters: nothing is cut, and no such file exists.
    EXPECT_FALSE(fileExists("C:\\" + name.substr(1)));
}

TEST_F(ShareFiles, SharedTextFileOpensInEveryMode) {
    runtime::TextFile f;
    assignSharedText(f, "C:\\LOG.TXT", true, true);
    EXPECT_EQ(f.buffer.size(), SHARED_TEXT_BUFFER);
    // State 1 is assigned but closed, 2 is open for reading, 3 is open for writing.
    EXPECT_EQ(textFileState(f), 1);

    runtime::append(f);  // missing: created
    EXPECT_EQ(textFileState(f), 3);  // appending is writing, whatever the access
    runtime::write(f, "one\r\n");
    runtime::close(f);
    EXPECT_EQ(textFileState(f), 1);

    runtime::append(f);
    runtime::write(f, "two\r\n");
    runtime::close(f);
    EXPECT_EQ(readFile("LOG.TXT"), "one\r\ntwo\r\n");

    runtime::reset(f);
    EXPECT_EQ(textFileState(f), 2);
    runtime::ShortString line;
    runtime::readLine(f, line);
    EXPECT_EQ(line.str(), "one");
    runtime::close(f);

    // Rewriting drops the ten bytes already there, so only the three new ones remain.
    runtime::rewrite(f);
    EXPECT_EQ(textFileState(f), 3);
    runtime::write(f, "new");
    runtime::close(f);
    EXPECT_EQ(readFile("LOG.TXT"), "new");
}

TEST_F(ShareFiles, SharingOfOneFileHoldsAgainstTheNext) {
    makeFile("ANSWERS.TXT", "old\r\n");
    runtime::TextFile reader, writer;
    assignSharedText(reader, "C:\\ANSWERS.TXT", true, false);  // others may read only
    runtime::reset(reader);
    // A later global mode does not change the file's own sharing.
    setShareMode(true, true);
    assignSharedText(writer, "C:\\ANSWERS.TXT", true, true);
    EXPECT_NE(runtime::tryIo([&] { runtime::append(writer); }), 0);
    runtime::close(reader);
    // The failed append leaves the writer assigned, so the same call works once the reader has
    // closed.
    EXPECT_EQ(runtime::tryIo([&] { runtime::append(writer); }), 0);
    runtime::close(writer);
}

}  // namespace

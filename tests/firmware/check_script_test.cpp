// The build checks the support image it embeds with firmware/check_app_image.py, at
// configure time and on any host. It must say what the tool says: both are tried on the
// same images.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/app_image.hpp"
#include "tests/firmware/app_image_builder.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using testimages::Bytes;

struct ScriptCase {
    std::string name;
    Bytes image;
};

// GoogleTest prints the parameter of a failing case through this overload. The name stands in for
// the image, whose raw bytes would otherwise be dumped.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ScriptCase> scriptCases() {
    std::vector<ScriptCase> cases;
    for (const testimages::GoodImage& good : testimages::goodImages())
        cases.push_back({"Good" + good.name, good.make()});
    Bytes signed_ = testimages::buildImage(testimages::sampleParts());
    // Filler behind the image: both checkers must give the same verdict and the same text when the
    // input goes on past the image's end.
    signed_.resize(signed_.size() + 4096, 0xE7);
    cases.push_back({"GoodWithBytesAfter", signed_});
    testimages::DescriptorTexts odd;
    // An escape byte, a backslash and a two-byte UTF-8 letter: Python and C++ must print each of
    // them alike, and the empty date too.
    odd.project = "evil\x1B[2J\\name\xC3\xA9";
    odd.version = std::string(32, 'v');
    odd.date = "";
    cases.push_back({"GoodWithOddTexts", testimages::buildImage(testimages::sampleParts(odd))});
    for (const testimages::BrokenImage& broken : testimages::brokenImages())
        cases.push_back({broken.name, broken.make()});
    return cases;
}

class CheckScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(CheckScript, SaysWhatTheToolSays) {
    const testsupport::TempDir dir("otaflash-check");
    const std::string path = (dir / "image.bin").string();
    testsupport::writeFile(path, GetParam().image);

    testsupport::ChildProcess script({OTAFLASH_PYTHON, OTAFLASH_CHECK_SCRIPT, path});
    const auto status = script.waitForExit(30s);
    // Stops here when no exit status came, since the status is dereferenced below.
    ASSERT_TRUE(status.has_value());
    const AppImageCheck check = checkAppImage(GetParam().image);
    EXPECT_EQ(*status, check.good() ? 0 : 1) << script.stderrText();
    // Needed beside the exit status: an uncaught Python exception also exits with 1, which alone
    // would pass for a bad image.
    EXPECT_EQ(script.stdoutText(), describeAppImage(path, check) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, CheckScript, testing::ValuesIn(scriptCases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace

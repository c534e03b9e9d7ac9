// Differential test: every input of corpus.jsonl is parsed here and by Node.js's `new URL()`, a
// conforming implementation, and the two must agree on the href or on failing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_process.h"
#include "test_temp_dir.h"
#include "varlo/url.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNodeScript = R"JS(
const fs = require("fs");
const inputs = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = inputs.map((s) => { try { return new URL(s).href; } catch (e) { return null; } });
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)JS";

// A corpus line is the input as a JSON string, or an object {input, href, why} where Node and the
// Standard part ways: `href` (null for failure) is then what the Standard gives.
struct CorpusEntry {
  std::string input;
  std::optional<nlohmann::json> override_href;
};

std::vector<CorpusEntry> read_corpus() {
  std::ifstream in(fs::path(VARLO_SOURCE_DIR) / "tests/lib/url/corpus.jsonl");
  std::vector<CorpusEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    if (j.is_string()) {
      entries.push_back({j.get<std::string>(), std::nullopt});
    } else {
      entries.push_back({j.at("input").get<std::string>(), j.at("href")});
    }
  }
  return entries;
}

TEST(UrlAgainstNode, CorpusHrefsMatchNode) {
  if (!test::on_path("node")) GTEST_SKIP() << "node is not installed";
  const auto corpus = read_corpus();
  ASSERT_GT(corpus.size(), 300u);
  std::vector<std::string> inputs;
  for (const auto& entry : corpus) inputs.push_back(entry.input);

  test::TempDir dir;
  test::write_file(dir / "check.js", kNodeScript);
  test::write_file(dir / "in.json", nlohmann::json(inputs).dump());
  const test::RunResult node =
      test::run_program({"node", (dir / "check.js").string(), (dir / "in.json").string(), (dir / "out.json").string()});
  ASSERT_EQ(node.status, 0) << node.err;
  std::ifstream out(dir / "out.json");
  auto expected = nlohmann::json::parse(out);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    if (corpus[i].override_href) expected[i] = *corpus[i].override_href;
  }

  int matched = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(nlohmann::json(inputs[i]).dump());
    const auto ours = Url::parse(inputs[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(ours.has_value()) << "node fails, we give " << ours->href();
    } else if (!ours) {
      ADD_FAILURE() << "node gives " << expected[i].get<std::string>() << ", we fail: " << ours.error().message;
    } else {
      EXPECT_EQ(ours->href(), expected[i].get<std::string>());
      ++matched;
    }
  }
  EXPECT_GT(matched, 200);
}

// The href is the canonical form: parsing it again must give it back unchanged.
TEST(UrlAgainstNode, CorpusHrefsReparseToThemselves) {
  for (const auto& entry : read_corpus()) {
    const auto url = Url::parse(entry.input);
    if (!url) continue;
    SCOPED_TRACE(url->href());
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->href(), url->href());
  }
}

}  // namespace
}  // namespace varlo

// Differential test: every input of corpus.jsonl is parsed here and by Node.js's `new URL()`, a
// conforming implementation, and the two must agree on the href or on failing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varlo-url-node-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(UrlAgainstNode, CorpusHrefsMatchNode) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const auto corpus = read_corpus();
  ASSERT_GT(corpus.size(), 300u);
  std::vector<std::string> inputs;
  for (const auto& entry : corpus) inputs.push_back(entry.input);

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::ofstream(dir.path / "check.js") << kNodeScript;
  std::ofstream(dir.path / "in.json") << nlohmann::json(inputs).dump();
  const std::string command = "node '" + (dir.path / "check.js").string() + "' '" + (dir.path / "in.json").string() +
                              "' '" + (dir.path / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(dir.path / "out.json");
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

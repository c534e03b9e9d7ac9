// The texts the progress window and the built-in offline page show.

#include <gtest/gtest.h>

#include "core/offline_page.h"
#include "varlo/shell/progress.h"

namespace varlo::shell {
namespace {

// Bytes done, an optional total, and the text progress_detail must return for them.
struct BytesCase {
  std::uint64_t done;
  std::optional<std::uint64_t> total;
  const char* expected;
};

TEST(ProgressDetail, ReadsInDecimalUnitsChosenAfterRounding) {
  // Units step by 1000, and the unit is chosen after rounding to one decimal. So 999,950 bytes,
  // which would round to 1000.0 kB, reads 1.0 MB. With a total present the text is "done of
  // total", even when the total is 0. UINT64_MAX, about 1.84e19, reads 18.4 EB.
  for (const BytesCase row : {
           BytesCase{0, std::nullopt, "0 bytes"},
           BytesCase{1, std::nullopt, "1 byte"},
           BytesCase{999, std::nullopt, "999 bytes"},
           BytesCase{1000, std::nullopt, "1.0 kB"},
           BytesCase{999'949, std::nullopt, "999.9 kB"},
           BytesCase{999'950, std::nullopt, "1.0 MB"},  // not "1000.0 kB"
           BytesCase{12'345'678, 104'000'000, "12.3 MB of 104.0 MB"},
           BytesCase{104'000'000, 104'000'000, "104.0 MB of 104.0 MB"},
           BytesCase{0, 0, "0 bytes of 0 bytes"},
           BytesCase{3'500'000'000, std::nullopt, "3.5 GB"},
           BytesCase{UINT64_MAX, std::nullopt, "18.4 EB"},
       }) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(progress_detail(row.done, row.total), row.expected);
  }
}

TEST(OfflinePage, NamesTheProductAndLinksBackToThePageWithEverythingEscaped) {
  // Both inputs carry characters needing escapes. The checks expect <, >, & and " turned into
  // entities in the title and the link, no raw <b> left over, and no script element anywhere.
  const std::string html = detail::offline_page_html("Varlo <b>&", "https://example.com/listings?a=1&b=\"x\"");
  EXPECT_NE(html.find("<title>Varlo &lt;b&gt;&amp;</title>"), std::string::npos);
  EXPECT_NE(html.find(R"(href="https://example.com/listings?a=1&amp;b=&quot;x&quot;")"), std::string::npos);
  EXPECT_NE(html.find(">Try again</a>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);  // local content runs nothing
}

}  // namespace
}  // namespace varlo::shell

// The nesting pre-pass: it cuts a page only where the tree builder's stack of open elements
// grows deeper than the cap, however the markup is written.
#include "extract/nesting_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "extract/extract.h"
#include "extract/large_stack.h"

namespace tolvane::resolver {
namespace {

// Repetition is what makes depth here: a unit that leaves one element open adds one level per
// copy, and a unit that closes itself adds none. A count of zero gives an empty string.
std::string Times(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += unit;
  }
  return text;
}

// Each row asks one thing: does NestingSafeLength keep the whole page or stop short of its end?
// 510 open divs must pass whole, so 2000 copies are far past the cap if every copy really nests. A
// guard that merely counted start tags would therefore fail the rows of unclosed links or
// paragraphs, where the next tag closes the one before it.
TEST(NestingGuard, CutsOnlyWhatTheTreeBuilderNestsDeep) {
  // The two halves of the table pull against each other. `<q></x>` must be cut, because `</x>`
  // matches nothing and each copy leaves one more `q` open; `<div><i><b>x</b></i></div>` must not,
  // because its end tags bring the depth back to zero. A change that makes one half pass by being
  // stricter or looser tends to break the other, so run both.
  const struct {
    const char* what;
    std::string html;
    // True when some of the page's end must be dropped, false when every byte must be kept.
    bool cut;
  } rows[] = {
      // Shallow to a browser, however many tags: never cut.
      {"unclosed links", Times("<a href=x>t", 2000), false},
      {"paragraphs", Times("<p>t", 2000), false},
      {"html and body again", Times("<html><body><head>", 2000), false},
      {"forms in a form", Times("<form>", 2000), false},
      {"headings", Times("<h1>a<h2>b", 2000), false},
      {"buttons", Times("<button>", 2000), false},
      {"nobr", Times("<nobr>", 2000), false},
      {"list items", Times("<li>a", 2000), false},
      {"options", Times("<option>a", 2000), false},
      {"definitions", Times("<dd>a<dt>b", 2000), false},
      {"a quoted > in an attribute", Times("<span a=\"<div>\" b='>'></span>", 2000), false},
      {"markup in a select is dropped", "<select>" + Times("<div>", 2000), false},
      {"markup in raw text", "<textarea>" + Times("<div>", 2000) + "</textarea><p>", false},
      {"markup in an escaped script",
       "<script><!--<script></script>" + Times("<div>", 2000) + "--></script><p>", false},
      {"markup in a comment", "<!--" + Times("<div>", 2000) + "-->", false},
      {"tables in tables", Times("<table>", 2000), false},
      {"tables in tables past foster-parented markup",
       Times("<object><table><select><strike>", 2000), false},
      {"headings around SVG", Times("<font><h1></g><svg>", 2000), false},
      {"frameset pages", "<frameset>" + Times("<div><frame>", 2000), false},
      {"option groups a form's end closes", Times("<input></form><form><optgroup>", 2000), false},
      {"noscript closed in the body", Times("<noscript><desc></noscript>", 2000), false},
      {"noscript in the head's noscript", Times("<noscript></i>", 2000), false},
      {"a MathML foreignObject reads no HTML", Times("<img><h2><math><foreignObject>", 2000),
       false},
      {"table rows and cells", Times("<table><tr><td>x</td></tr></table>", 2000), false},
      {"end tags that match", Times("<div><i><b>x</b></i></div>", 2000), false},
      {"SVG leaves", "<svg>" + Times("<path/><rect/>", 2000) + "</svg>", false},
      {"just under the cap", Times("<div>", 510), false},
      // Deep to the tree builder: cut.
      {"end tags that close nothing", Times("<q></x>", 80000), true},
      {"unclosed SVG style then divs", "<svg><style>" + Times("<div>", 2000), true},
      {"SVG elements the HTML rules would not nest", "<svg>" + Times("<link>", 2000), true},
      {"nested SVG", Times("<svg>", 2000), true},
      {"nested div", Times("<div>", 2000), true},
      {"self-closing div opens a div", Times("<div/>", 2000), true},
      {"paragraphs in objects", Times("<p><object>", 2000), true},
      {"definitions in options", Times("<li><option><dd><dt>", 2000), true},
      {"list items in lists", Times("<li><ul>", 2000), true},
      {"a comment that ends at once", Times("<!--><div>", 2000), true},
      {"a frameset after text is dropped", "x<frameset>" + Times("<div>", 2000), true},
      {"a font with a color ends SVG", Times("<svg><font color=red>", 2000), true},
      {"noscript nests in the body", Times("<noscript><div>", 2000), true},
      {"an SVG foreignObject reads HTML", Times("<svg><foreignObject><div>", 2000), true},
      {"an end tag inside a special element", Times("<div><q></q2>", 2000), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The result is a length in bytes from the start of the page. For 510 divs it must reach all
    // 2550 bytes; for 2000 divs it must stay below 10000.
    const std::size_t kept = NestingSafeLength(row.html);
    // Only whether something was cut is compared, not where. The message prints both lengths, so a
    // failing row shows how far the guard got. EXPECT rather than ASSERT lets the remaining rows
    // run.
    EXPECT_EQ(kept < row.html.size(), row.cut) << "kept " << kept << " of " << row.html.size();
  }
}

// What the cut means for the answer: a player before the deep part is found, and one after a
// long but shallow run is found too.
TEST(NestingGuard, AnswersAroundTheCut) {
  const auto page = ParseUrl("https://videos.example/watch/1");
  // The rows dereference `page`, so the test has to stop here if the address did not parse.
  ASSERT_TRUE(page);
  const struct {
    const char* what;
    std::string html;
    // True in every row: a player must be found whether it stands before or after the deep or long
    // run.
    bool found;
  } rows[] = {
      {"before end tags that close nothing", "<video src=/a.mp4></video>" + Times("<q></x>", 80000),
       true},
      // Past the depth limit a browser keeps the markup as siblings, and so its player.
      {"after end tags that close nothing", Times("<q></x>", 80000) + "<video src=/a.mp4>", true},
      {"after 200,000 nested div", Times("<div>", 200000) + "<video src=/a.mp4>", true},
      {"after unclosed links", Times("<a href=x>t", 5000) + "<video src=/a.mp4>", true},
      {"after a select full of markup",
       "<select>" + Times("<div>", 5000) + "</select><video src=/a.mp4>", true},
      {"after forms", Times("<form><h1>x<h2>y", 5000) + "<video src=/a.mp4>", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Declared outside the lambda, which fills it by reference. The call has to be finished before
    // the check below reads it, and a fresh object per row keeps one row's player from counting
    // for the next.
    Extraction result;
    RunWithLargeStack([&] { result = ExtractMedia(row.html, *page); });
    // Checks only that some player was found, not which address it has.
    EXPECT_EQ(result.found.has_value(), row.found);
  }
}

}  // namespace
}  // namespace tolvane::resolver

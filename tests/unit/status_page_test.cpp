// The operator's status page as the build embeds it: the markup with the style and the two
// scripts in place, each file's own opening comment left out, and nothing else changed. The
// page is put together here again, independently of the build's script, from the files in
// vantad/ops/, so that a lost byte, a marker left in or a stale embedded copy shows.
#include "vantad/ops/status_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#ifndef VANTAD_SOURCE_DIR
#define VANTAD_SOURCE_DIR "."
#endif

namespace {

std::string Source(const std::string& name) {
  std::ifstream in(std::string(VANTAD_SOURCE_DIR) + "/vantad/ops/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's text after its opening comment (which must be there: it says what the file is).
std::string WithoutOpeningComment(const std::string& name, const std::string& open,
                                  const std::string& close) {
  const std::string text = Source(name);
  EXPECT_EQ(text.rfind(open, 0), 0u) << name;
  const size_t end = text.find(close + "\n");
  EXPECT_NE(end, std::string::npos) << name;
  return end == std::string::npos ? text : text.substr(end + close.size() + 1);
}

void PutIn(std::string& page, const std::string& marker, const std::string& text) {
  const std::string line = "@" + marker + "@\n";
  const size_t at = page.find(line);
  ASSERT_NE(at, std::string::npos) << marker;
  page.replace(at, line.size(), text);
}

}  // namespace

TEST(StatusPage, IsItsSourceFilesPutTogether) {
  std::string page = WithoutOpeningComment("status_page.html", "<!--", "-->");
  PutIn(page, "STATUS_PAGE_CSS", WithoutOpeningComment("status_page.css", "/*", "*/"));
  PutIn(page, "STATUS_PAGE_JS", WithoutOpeningComment("status_page.js", "/*", "*/"));
  PutIn(page, "STATUS_PAGE_EVENTS_JS", WithoutOpeningComment("status_page_events.js", "/*", "*/"));
  PutIn(page, "STATUS_PAGE_SCAN_JS", WithoutOpeningComment("status_page_scan.js", "/*", "*/"));
  const std::string served(StatusPageHtml());
  EXPECT_EQ(served, page);
  EXPECT_EQ(served.rfind("<!doctype html>\n", 0), 0u);
  EXPECT_TRUE(served.ends_with("</html>\n"));
  EXPECT_EQ(served.find("@STATUS_PAGE"), std::string::npos);
  EXPECT_EQ(served.find('\0'), std::string::npos);
  // Inline style and scripts, as the page's policy allows; nothing is loaded from elsewhere.
  EXPECT_NE(served.find("<style>\n:root {"), std::string::npos);
  EXPECT_NE(served.find("<script>\n\"use strict\";"), std::string::npos);
  EXPECT_EQ(served.find(" src="), std::string::npos);
  EXPECT_EQ(served.find("<link"), std::string::npos);
}

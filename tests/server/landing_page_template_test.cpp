/*
 * Drives PageTemplate through its two stages: Parse turns text into a template or a syntax error,
 * and Execute fills it from a TemplateData record. A record keeps text fields and lists apart, and
 * each list holds further records, which is what nested ranges walk through. Every test runs a
 * table of cases, and the failing ones compare the whole message, so wording and line numbers are
 * part of what is fixed here.
 */
#include "server/landing_page_template.h"

#include <gtest/gtest.h>

namespace mirebeck::server {
namespace {

TemplateData Record(std::map<std::string, std::string, std::less<>> text) {
  TemplateData d;
  d.text = std::move(text);
  return d;
}

TEST(PageTemplateTest, InsertsFieldsAndRepeatsRanges) {
  TemplateData data = Record({{"Name", "<b>n</b>"}});
  data.lists["Items"] = {Record({{"A", "1"}}), Record({{"A", "2"}})};
  // Items must be filled before this line, since it indexes the second record. The nested case
  // then gives "1:;" for the first record, whose Sub is empty, and "2:xy;" for the second.
  data.lists["Items"][1].lists["Sub"] = {Record({{"B", "x"}}), Record({{"B", "y"}})};
  // The empty list is set on purpose: a range over a present, empty list writes nothing, while a
  // name without a list makes Execute fail.
  data.lists["Items"][0].lists["Sub"] = {};
  data.lists["Empty"] = {};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"plain { text }", "plain { text }"},
      {"{{.Name}}", "<b>n</b>"},  // inserted as it is
      {"[{{ .Name }}]", "[<b>n</b>]"},
      {"{{range .Items}}<{{.A}}>{{end}}", "<1><2>"},
      {"a{{range .Empty}}x{{end}}b", "ab"},
      {"{{range .Items}}{{.A}}:{{range .Sub}}{{.B}}{{end}};{{end}}", "1:;2:xy;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = PageTemplate::Parse("t", c.text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    std::string out;
    ASSERT_TRUE(t->Execute(data, out).ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(PageTemplateTest, ParseErrorsNameTheTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"x\n{{.Name", "template: landingPage:2: unclosed action"},
      {"x\n\n{{end}}", "template: landingPage:3: unexpected {{end}}"},
      {"{{range .L}}\nx", "template: landingPage:2: unexpected EOF"},
      {"{{Name}}", "template: landingPage:1: unknown action \"Name\""},
      {"{{.}}", "template: landingPage:1: unknown action \".\""},
      {"{{.1a}}", "template: landingPage:1: unknown action \".1a\""},
      {"{{.a.b}}", "template: landingPage:1: unknown action \".a.b\""},
      {"{{range L}}{{end}}", "template: landingPage:1: bad range \"range L\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = PageTemplate::Parse("landingPage", c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(PageTemplateTest, ExecuteFailsForMissingFields) {
  TemplateData data = Record({{"Name", "n"}});
  data.lists["Items"] = {Record({{"A", "1"}})};
  struct Case {
    const char* text;
    const char* want;
  };
  // All of these parse, since field names are looked up only by Execute. The lookup depends on the
  // kind of action: Name exists as text but not as a list, and Items the other way round, so each
  // fails when used as the other.
  const Case cases[] = {
      {"{{.Missing}}", "template: t:1: executing \"t\": no text field Missing"},
      {"{{range .Name}}{{end}}", "template: t:1: executing \"t\": no list field Name"},
      {"{{.Items}}", "template: t:1: executing \"t\": no text field Items"},
      // Inside a range only the record's own fields are in scope.
      {"\n{{range .Items}}{{.Name}}{{end}}", "template: t:2: executing \"t\": no text field Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = PageTemplate::Parse("t", c.text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    std::string out;
    Status st = t->Execute(data, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace mirebeck::server

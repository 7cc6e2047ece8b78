/*
 * Fills a fixed HTML template once and keeps the finished text, so a request costs only a path
 * check and a write. NewLandingPage gathers its arguments in a LandingPageConfig, ToTemplateData
 * turns that into the keyed values the template asks for, and the rendered string is moved into a
 * LandingPageHandler. ServeHTTP only reads that string, so a changed link or version needs a new
 * handler.
 */
#include "server/landing_page.h"

#include "server/landing_page_template.h"

namespace mirebeck::server {

namespace {
// Each placeholder must match a key set in ToTemplateData, letter for letter. Between range and
// end the dot stands for one link, so .Address and .Text come from the item and not from the
// page's own values.
constexpr std::string_view kPageTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" href="/favicon.ico" type="image/x-icon">
    <title>{{.Name}}</title>
    <style>{{.CSS}}</style>
</head>
<body>
    <h1>{{.Name}}</h1>
    <ul>
        {{range .Links}}<li><a href="{{.Address}}">{{.Text}}</a></li>
        {{end}}
    </ul>
    <p class="version">Version: {{.Version}}</p>
</body>
</html>
)html";

// Copies every value out of cfg, so the result does not depend on cfg staying alive. Each link
// becomes a nested TemplateData with its own two keys.
TemplateData ToTemplateData(const LandingPageConfig& cfg) {
  TemplateData data;
  data.text["CSS"] = cfg.CSS;
  data.text["Name"] = cfg.Name;
  data.text["Version"] = cfg.Version;
  auto& links = data.lists["Links"];
  for (const LandingPageLinks& l : cfg.Links) {
    TemplateData item;
    item.text["Address"] = l.Address;
    item.text["Text"] = l.Text;
    links.push_back(std::move(item));
  }
  return data;
}
}  // namespace

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name, std::vector<LandingPageLinks> links,
                                          std::string version) {
  // Must run before css is moved into cfg. The built-in sheet is a view, hence the copy into an
  // owned string.
  if (css.empty()) css = std::string(DefaultLandingPageCSS());
  const LandingPageConfig cfg{std::move(css), std::move(name), std::move(links), std::move(version)};
  auto tmpl = PageTemplate::Parse("landingPage", kPageTemplate);
  // The template is a constant, so a failure here points to an edit of kPageTemplate and not to
  // the caller's arguments.
  if (!tmpl.ok()) return tmpl.error();
  std::string page;
  // On failure the partly filled page is dropped with the function, and no handler is made from
  // it.
  if (Status st = tmpl->Execute(ToTemplateData(cfg), page); !st.ok()) return st.error();
  return LandingPageHandler(std::move(page));
}

void LandingPageHandler::ServeHTTP(const http::HttpRequest& req, http::ResponseWriter& w) const {
  if (req.path != "/") {
    http::NotFound(w);
    // Without this return the page would be written after the 404 answer.
    return;
  }
  // Set before WriteHeader, since headers go out with the status line.
  w.Header().Set("Content-Type", "text/html; charset=UTF-8");
  w.WriteHeader(200);
  (void)w.Write(landingPage_);
}

}  // namespace mirebeck::server

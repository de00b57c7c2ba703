// pieces.h: the shared pieces of markup: one small writer per fixed run that
// several page writers and helpers write (end tags, static attributes, the
// opening of a dynamic attribute value). Each takes the page writer, writes
// its bytes as they are (never through the escaper) and returns the
// writer's error, if any.
//
//   attrOpen_title(w); writeTextValue(w, text); w.write("\"");
//
// writes a whole `title` attribute: the opening piece writes the blank, the
// name, "=" and the opening quote; the caller writes the value and the
// closing quote. The generated page writers put the same bytes in place
// (gathered into one write per run); helpers written by hand use these.
#pragma once

#include "support/error.h"
#include "support/writer.h"
#include "templates/lib/cdn.h"

namespace mk::vimo {

// closeTag_<element>: "</element>".
#define MK_VIMO_CLOSE_TAGS(X)                                                                      \
    X(html) X(body) X(head) X(title) X(div) X(form) X(button) X(a) X(fieldset) X(table) X(legend) \
    X(tbody) X(thead) X(tr) X(th) X(td) X(span) X(label) X(header) X(nav) X(ul) X(li) X(em) X(p)  \
    X(details) X(summary) X(code) X(h2) X(ol) X(section) X(h3) X(center)

// closeEmpty_<element>: "></element>", the end of an opening tag and the end
// tag of an element without children.
#define MK_VIMO_CLOSE_EMPTY(X) X(script) X(td) X(th) X(datalist)

// attrOpen_<attribute>: " name=\"".
#define MK_VIMO_ATTR_OPEN(X)                                                                       \
    X(src, "src") X(href, "href") X(content, "content") X(value, "value") X(name, "name")          \
    X(height, "height") X(alt, "alt") X(title, "title")                                            \
    X(dataRepoVisibility, "data-repo-visibility") X(dataRepoMirror, "data-repo-mirror") X(id, "id") \
    X(class, "class") X(hxGet, "hx-get") X(action, "action") X(dataLanguage, "data-language")

// attr_<attribute>_<value word>: one blank and the whole attribute, its value
// in the quotes the pages write it with. The CDN origin (lib/cdn.h) and the
// directory of the htmx script (as the static files serve it) are this
// system's choice.
#define MK_VIMO_STATIC_ATTRS(X) \
    X(class_usaLink, " class=\"usa-link\"") \
    X(class_usaButton, " class=\"usa-button\"") \
    X(class_usaInput, " class=\"usa-input\"") \
    X(class_usaLegend, " class=\"usa-legend\"") \
    X(class_usaFieldset, " class=\"usa-fieldset\"") \
    X(class_usaLabel, " class=\"usa-label\"") \
    X(class_nsaInputTimezone, " class=\"nsa-input-timezone\"") \
    X(class_usaForm, " class=\"usa-form\"") \
    X(class_nsaInputTzoffset, " class=\"nsa-input-tzoffset\"") \
    X(class_gridCol12, " class=\"grid-col-12\"") \
    X(class_gridRowGap, " class=\"grid-row grid-gap\"") \
    X(class_gridContainer, " class=\"grid-container\"") \
    X(class_grid, " class=\"grid\"") \
    X(class_usaNav, " class=\"usa-nav\"") \
    X(class_usaHeaderExtended, " class=\"usa-header usa-header--extended\"") \
    X(class_usaNavInner, " class=\"usa-nav__inner\"") \
    X(class_usaNavLink, " class=\"usa-nav-link\"") \
    X(class_usaNavLinkCurrent, " class=\"usa-nav-link usa-current\"") \
    X(class_usaNavPrimaryItem, " class=\"usa-nav__primary-item\"") \
    X(class_usaLogoText, " class=\"usa-logo__text\"") \
    X(class_usaLogo, " class=\"usa-logo\"") \
    X(class_usaNavbar, " class=\"usa-navbar\"") \
    X(class_usaNavContainer, " class=\"usa-nav-container\"") \
    X(class_usaHeaderBasic, " class=\"usa-header usa-header--basic\"") \
    X(class_usaNavPrimary, " class=\"usa-nav__primary usa-nav__primary--desktop usa-accordion\"") \
    X(class_usaSearchSubmitIcon, " class=\"usa-search__submit-icon\"") \
    X(class_vaMiddleChilds, " class=\"va-middle-childs\"") \
    X(class_usaTable, " class=\"usa-table\"") \
    X(class_mUsaAccordionHeading, " class=\"m-usa-accordion__heading\"") \
    X(class_mUsaAccordion, " class=\"m-usa-accordion\"") \
    X(class_usaSrOnly, " class=\"usa-sr-only\"") \
    X(class_usaSearchSmall, " class=\"usa-search usa-search--small\"") \
    X(class_gridColNav, " class=\"grid-col-nav\"") \
    X(class_gridRow, " class=\"grid-row\"") \
    X(class_gridNav, " class=\"grid-nav\"") \
    X(class_usaTableAsGrid, " class=\"usa-table as-grid-table\"") \
    X(class_idleageMilliseconds, " class=\"idleage milliseconds\"") \
    X(class_usaBreadcrumbLink, " class=\"usa-breadcrumb__link\"") \
    X(class_usaBreadcrumbListItem, " class=\"usa-breadcrumb__list-item\"") \
    X(class_usaBreadcrumbList, " class=\"usa-breadcrumb__list\"") \
    X(class_usaBreadcrumb, " class=\"usa-breadcrumb\"") \
    X(class_usaLinkVaMiddleImg, " class=\"usa-link va-middle-img\"") \
    X(class_usaTagTag, " class=\"usa-tag tag\"") \
    X(class_usaTagBranch, " class=\"usa-tag branch\"") \
    X(class_usaTagHead, " class=\"usa-tag head\"") \
    X(class_id, " class=\"id\"") \
    X(name_htmxConfig, " name=\"htmx-config\"") \
    X(name_metaRepoName, " name=\"morvane.kevra.repo.name\"") \
    X(name_viewport, " name=\"viewport\"") \
    X(name_description, " name=\"description\"") \
    X(name_name, " name=\"name\"") \
    X(name_timezone, " name=\"timezone\"") \
    X(name_tzoffset, " name=\"tzoffset\"") \
    X(name_q, " name=\"q\"") \
    X(name_metaViewRev, " name=\"morvane.kevra.view.rev\"") \
    X(type_textJavascript, " type=\"text/javascript\"") \
    X(type_text, " type=\"text\"") \
    X(type_radio, " type=\"radio\"") \
    X(type_submit, " type=\"submit\"") \
    X(type_search, " type=\"search\"") \
    X(type_fontWoff2, " type=\"font/woff2\"") \
    X(href_cdnOrigin, " href=\"" MK_CDN_ORIGIN "\"") \
    X(href_emptyData, " href=\"data:,\"") \
    X(href_root, " href=\"/\"") \
    X(href_monospaceFont, " href=\"" MK_CDN_ORIGIN "/fontsource/fonts/monaspace-neon@latest/latin-400-normal.woff2\"") \
    X(href_highlighterJs, " href=\"" MK_CDN_ORIGIN "/npm/@arborium/arborium@2.18.2/dist/arborium.js\"") \
    X(id_searchField, " id=\"search-field\"") \
    X(id_pageSearch, " id=\"page-search\"") \
    X(id_filesearchResults, " id=\"filesearch-results\"") \
    X(id_mMetainfo, " id=\"m-metainfo\"") \
    X(rel_stylesheet, " rel=\"stylesheet\"") \
    X(rel_icon, " rel=\"icon\"") \
    X(rel_preconnect, " rel=\"preconnect\"") \
    X(rel_preload, " rel=\"preload\"") \
    X(as_font, " as=\"font\"") \
    X(as_script, " as=\"script\"") \
    X(as_fetch, " as=\"fetch\"") \
    X(content_htmxConfig, " content='{\"includeIndicatorStyles\":false}'") \
    X(content_viewport, " content=\"width=device-width,initial-scale=1\"") \
    X(content_ieEdge, " content=\"IE=edge\"") \
    X(placeholder_search, " placeholder=\"Search\"") \
    X(placeholder_goToFile, " placeholder=\"Go to file\"") \
    X(placeholder_searchAgain, " placeholder=\"Search again\"") \
    X(crossorigin_anonymous, " crossorigin=\"anonymous\"") \
    X(crossorigin_empty, " crossorigin=\"\"") \
    X(integrity_htmx, " integrity=\"sha384-oeUn82QNXPuVkGCkcrInrS1twIxKhkZiFfr2TdiuObZ3n3yIeMiqcRzkIcguaof1\"") \
    X(integrity_htmxPreload, " integrity=\"sha384-SLqel/pyyaU7coDOuaKSlNonkG9cv55D1hlaTIZCnrEIDljcJRCwtP9VY3yl4tRS\"") \
    X(method_post, " method=\"post\"") \
    X(method_get, " method=\"get\"") \
    X(minlength_5, " minlength=\"5\"") \
    X(minlength_3, " minlength=\"3\"") \
    X(src_htmxJs, " src=\"/-/npm/htmx.org@2.0.4/dist/htmx.js\"") \
    X(src_htmxPreloadJs, " src=\"/-/npm/htmx-ext-preload@2.1.2/dist/preload.js\"") \
    X(action_dotSlash, " action=\"./\"") \
    X(alt_search, " alt=\"Search\"") \
    X(autofocus_empty, " autofocus=\"\"") \
    X(charset_utf8, " charset=\"UTF-8\"") \
    X(checked_empty, " checked=\"\"") \
    X(defer_empty, " defer=\"\"") \
    X(for_searchField, " for=\"search-field\"") \
    X(height_24, " height=\"24\"") \
    X(hidden_empty, " hidden=\"\"") \
    X(httpEquiv_xUaCompatible, " http-equiv=\"X-UA-Compatible\"") \
    X(hxExt_preload, " hx-ext=\"preload\"") \
    X(hxGet_dotSlash, " hx-get=\"./\"") \
    X(hxSwap_outerHTML, " hx-swap=\"outerHTML\"") \
    X(hxTarget_filesearchResults, " hx-target=\"#filesearch-results\"") \
    X(hxTrigger_inputChanged, " hx-trigger=\"input changed delay:250ms\"") \
    X(hxValidate_true, " hx-validate=\"true\"") \
    X(lang_en, " lang=\"en\"") \
    X(list_filesearchResults, " list=\"filesearch-results\"") \
    X(open_empty, " open=\"\"") \
    X(preload_mouseover, " preload=\"mouseover\"") \
    X(required_empty, " required=\"\"") \
    X(role_search, " role=\"search\"") \
    X(width_24, " width=\"24\"") \
    X(class_htmxIndicator, " class=\"htmx-indicator\"") \
    X(width_60, " width=\"60\"") \
    X(src_barsSvg, " src=\"/-/bars.svg\"") \
    X(alt_loading, " alt=\"Loading...\"") \
    X(hxTrigger_intersect, " hx-trigger=\"intersect\"")

#define MK_VIMO_DECLARE_CLOSE_TAG(el) Status closeTag_##el(Writer& w);
#define MK_VIMO_DECLARE_CLOSE_EMPTY(el) Status closeEmpty_##el(Writer& w);
#define MK_VIMO_DECLARE_ATTR_OPEN(word, attr) Status attrOpen_##word(Writer& w);
#define MK_VIMO_DECLARE_STATIC_ATTR(word, bytes) Status attr_##word(Writer& w);
MK_VIMO_CLOSE_TAGS(MK_VIMO_DECLARE_CLOSE_TAG)
MK_VIMO_CLOSE_EMPTY(MK_VIMO_DECLARE_CLOSE_EMPTY)
MK_VIMO_ATTR_OPEN(MK_VIMO_DECLARE_ATTR_OPEN)
MK_VIMO_STATIC_ATTRS(MK_VIMO_DECLARE_STATIC_ATTR)
#undef MK_VIMO_DECLARE_CLOSE_TAG
#undef MK_VIMO_DECLARE_CLOSE_EMPTY
#undef MK_VIMO_DECLARE_ATTR_OPEN
#undef MK_VIMO_DECLARE_STATIC_ATTR

// "<td" then closeEmpty_td: "<td></td>", the bare cell.
Status emptyElement_td(Writer& w);
// "<hr>".
Status voidTag_hr(Writer& w);

}  // namespace mk::vimo

// tabs.cc: the repository tab bar and the file navigation.
#include "templates/lib/tabs.h"

#include "support/error.h"
#include "templates/lib/escape.h"
#include "templates/lib/links.h"
#include "templates/lib/pieces.h"
#include "templates/lib/repeat.h"

namespace mk::vimo {

namespace {

constexpr std::string_view kNavList = "<ul class=\"usa-nav__primary usa-nav__primary--desktop usa-accordion\">";

// <li class="usa-nav__primary-item"><a class="usa-nav-link[ usa-current]" href="ADDRESS">WORD</a></li>
// where `address(w)` writes the address (lib/links.h).
template <class Address>
Status tabItem(Writer& w, std::string_view word, std::string_view current, Address&& address) {
    TRY(w.write("<li"));
    TRY(attr_class_usaNavPrimaryItem(w));
    TRY(w.write("><a"));
    // An empty current equals no word, so a page without a tab of its own gets a list with nothing
    // marked.
    TRY(word == current ? attr_class_usaNavLinkCurrent(w) : attr_class_usaNavLink(w));
    // The attribute's quote stays open here: the address is written straight into it, and the
    // write after it closes both the quote and the tag. So address must write text already escaped
    // for a double-quoted attribute.
    TRY(attrOpen_href(w));
    TRY(address(w));
    TRY(w.write("\">"));
    TRY(writeEscaped(w, word));
    TRY(closeTag_a(w));
    return closeTag_li(w);
}

bool isTabWord(std::string_view word) {
    // These are the words writeTabBar passes to tabItem. A new tab has to be added in both places,
    // or the page that names it as current panics.
    for (std::string_view tab : {"about", "heads", "tags", "log", "tree", "search", "issues", "settings"})
        if (word == tab) return true;
    return false;
}

}  // namespace

Status writeTabBar(Writer& w, const TabBar& t) {
    // Checked before the first write, so a panic leaves no partial list. Only the word is tested,
    // not whether its tab is shown: "issues" with t.issues false passes and simply marks nothing.
    if (!t.current.empty() && !isTabWord(t.current)) panic("tab bar: no tab named by the page source");
    const std::string_view name = t.repoName;
    const std::string_view cur = t.current;
    TRY(w.write(kNavList));
    // The lambdas capture by reference, which holds because tabItem calls them before it returns.
    if (t.about) TRY(tabItem(w, "about", cur, [&](Writer& o) { return repoLink(o, name); }));
    if (t.browse) {
        TRY(tabItem(w, "heads", cur, [&](Writer& o) { return headsLink(o, name); }));
        TRY(tabItem(w, "tags", cur, [&](Writer& o) { return tagsLink(o, name); }));
        TRY(tabItem(w, "log", cur, [&](Writer& o) { return logLink(o, name); }));
        // With a revision the tab stays on it, as in /demo/tree/main/ for "main"; without one the
        // address ends at /demo/tree/.
        TRY(tabItem(w, "tree", cur, [&](Writer& o) { return t.rev ? treeLink(o, name, *t.rev) : treeLink(o, name); }));
        TRY(tabItem(w, "search", cur,
                    [&](Writer& o) { return t.rev ? searchLink(o, name, *t.rev) : searchLink(o, name); }));
    }
    if (t.issues) TRY(tabItem(w, "issues", cur, [&](Writer& o) { return issuesLink(o, name); }));
    if (t.settings) TRY(tabItem(w, "settings", cur, [&](Writer& o) { return settingsLink(o, name); }));
    return closeTag_ul(w);
}

// Writes only the li elements, so the caller supplies the ul around them. The current word is not
// checked against a list as in writeTabBar; one that matches no item marks none.
Status writeFileNavItems(Writer& w, std::string_view repoName, std::string_view rev, std::string_view commitId,
                         std::string_view path, std::string_view current) {
    TRY(tabItem(w, "pretty", current, [&](Writer& o) { return blobLink(o, repoName, rev, path); }));
    TRY(tabItem(w, "plain", current, [&](Writer& o) { return plainLink(o, repoName, rev, path); }));
    // The same kind of address as pretty, but with the commit id in place of rev: it keeps naming
    // this commit when a branch moves on.
    TRY(tabItem(w, "permalink", current, [&](Writer& o) { return blobLink(o, repoName, commitId, path); }));
    TRY(tabItem(w, "blame", current, [&](Writer& o) { return blameLink(o, repoName, rev, path); }));
    return tabItem(w, "history", current, [&](Writer& o) { return historyLink(o, repoName, rev, path); });
}

Status goto_file_form(Writer& w, std::string_view repoName, std::string_view rev) {
    TRY(w.write("<form"));
    TRY(attr_class_usaSearchSmall(w));
    TRY(attr_role_search(w));
    TRY(attrOpen_action(w));
    // The action and the hx-get below share one address, so a plain submit and the live
    // suggestions reach the same handler.
    TRY(fileSearchLink(w, repoName, rev));
    TRY(w.write("\""));
    TRY(attr_method_get(w));
    TRY(w.write("><label"));
    TRY(attr_class_usaSrOnly(w));
    TRY(attr_for_searchField(w));
    TRY(w.write(">"));
    TRY(writeEscaped(w, "Search"));
    TRY(closeTag_label(w));
    TRY(w.write("<input"));
    TRY(attr_class_usaInput(w));
    TRY(attr_id_searchField(w));
    TRY(attr_type_search(w));
    TRY(attr_name_q(w));
    TRY(attr_required_empty(w));
    TRY(attr_minlength_3(w));
    TRY(attr_placeholder_goToFile(w));
    TRY(attr_list_filesearchResults(w));
    TRY(attr_hxValidate_true(w));
    TRY(attr_hxTrigger_inputChanged(w));
    TRY(attrOpen_hxGet(w));
    TRY(fileSearchLink(w, repoName, rev));
    TRY(w.write("\""));
    TRY(attr_hxSwap_outerHTML(w));
    // The outerHTML swap replaces the datalist itself, not its content. The response must
    // therefore bring a datalist with the same id, or the next request finds no target and the
    // input's list attribute points at nothing.
    TRY(attr_hxTarget_filesearchResults(w));
    TRY(w.write("><button"));
    TRY(attr_class_usaButton(w));
    TRY(attr_type_submit(w));
    // No src: the style sheet draws the icon.
    TRY(w.write("><img"));
    TRY(attr_class_usaSearchSubmitIcon(w));
    TRY(attr_alt_search(w));
    TRY(attr_width_24(w));
    TRY(attr_height_24(w));
    TRY(w.write(">"));
    TRY(closeTag_button(w));
    TRY(w.write("<datalist"));
    TRY(attr_id_filesearchResults(w));
    TRY(closeEmpty_datalist(w));
    return closeTag_form(w);
}

// Leaves the nav and the ol open for the writeCrumb calls; writeBreadcrumbsClose must follow to
// end them in reverse order.
Status writeBreadcrumbsOpen(Writer& w) {
    TRY(w.write("<nav"));
    TRY(attr_class_usaBreadcrumb(w));
    TRY(w.write("><ol"));
    TRY(attr_class_usaBreadcrumbList(w));
    return w.write(">");
}

Status writeBreadcrumbsClose(Writer& w) {
    TRY(closeTag_ol(w));
    return closeTag_nav(w);
}

Status writeCrumb(Writer& w, std::string_view title, uint64_t depth, bool linked) {
    TRY(w.write("<li"));
    TRY(attr_class_usaBreadcrumbListItem(w));
    TRY(w.write(">"));
    if (linked) {
        TRY(w.write("<a"));
        TRY(attrOpen_href(w));
        // The address is relative to the page's folder: depth 0 gives "./" and depth 2 gives
        // "./../../". When linked is false, depth is not used.
        TRY(writeEscaped(w, "./"));
        TRY(writeNTimes(w, "../", depth));
        TRY(w.write("\""));
        TRY(attr_class_usaBreadcrumbLink(w));
        TRY(w.write(">"));
    }
    TRY(w.write("<span>"));
    TRY(writeTextValue(w, title));
    TRY(closeTag_span(w));
    // Must test the same condition as the opening tag above, or the a element is left unbalanced.
    if (linked) TRY(closeTag_a(w));
    return closeTag_li(w);
}

}  // namespace mk::vimo

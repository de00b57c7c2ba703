/*
 * Writes the provider selection page straight into the writer, from shared pieces, raw fragments
 * and escaped values. The page writer emits the head and the menu bar, then hands the list to the
 * form writer, which writes one entry per provider. Many calls leave a tag or an attribute value
 * open for the next one to finish, so their order is the markup itself. TRY returns the first
 * failed status at once, which leaves a cut-off page in the writer.
 */
#include "templates/provider_select.h"

#include "templates/lib/escape.h"
#include "templates/lib/pieces.h"

namespace mk {

namespace {

using namespace vimo;

// Browsers do not decode character references inside a style element, so escaping would break the
// `>` selector. `column-reverse` shows the radio button, first in the markup, below its label.
constexpr std::string_view kStyle =
    "\n"
    "            body > div { margin: 1em; }\n"
    "            body { max-width: 75em; }\n"
    "            form .ui.button { margin: 1em 0; }\n"
    "            .prov { display: inline-flex; flex-direction: column-reverse; justify-content: center; "
    "align-items: center; margin: 1em; }\n"
    "            label { display: flex; flex-direction: column; }\n"
    "            object { display: block; }\n"
    "        ";

// `<name="p-` ID `"`, the prefix written as it stands and the id escaped.
Status writeProviderRef(Writer& w, std::string_view attribute, std::string_view id) {
    // Brings its own leading space, so callers stop right after the tag name or the last quote.
    // Attribute `for` with id `github` gives ` for="p-github"`.
    TRY(w.write(" "));
    TRY(w.write(attribute));
    TRY(w.write("=\"p-"));
    TRY(writeTextValue(w, id));
    return w.write("\"");
}

// The label's `for` must equal the input's `id` for a click on the icon or name to choose the
// button; one helper writes both, so they match after escaping too. The plain id is the submitted
// value. The shared name `with` makes the buttons one group, of which the browser sends one. Ids
// should be distinct, or the page repeats an element id.
Status writeEntry(Writer& w, const ProviderChoice& p) {
    TRY(w.write("<div class=\"prov\"><input"));
    TRY(attr_type_radio(w));
    TRY(w.write(" name=\"with\""));
    TRY(attrOpen_value(w));
    TRY(writeTextValue(w, p.id));
    TRY(w.write("\""));
    TRY(writeProviderRef(w, "id", p.id));
    // The `>` ends the input, which is a void element and takes no closing tag.
    TRY(w.write("><label"));
    TRY(writeProviderRef(w, "for", p.id));
    TRY(w.write("><object type=\"image/svg+xml\""));
    TRY(w.write(" height=\"48\""));
    TRY(w.write(" data=\""));
    TRY(writeTextValue(w, p.logo));
    TRY(w.write("\"></object><div>"));
    TRY(writeTextValue(w, p.key));
    // Closes the div around the key; the last call closes the outer `prov` div.
    TRY(closeTag_div(w));
    TRY(closeTag_label(w));
    return closeTag_div(w);
}

}  // namespace

// The relative action resolves against the page's own address, so from `/-/login` choosing
// `github` requests `/-/login?with=github`. An empty list still gives the legend and the button.
Status provider_select_form(Writer& w, std::span<const ProviderChoice> providers) {
    TRY(w.write("<form action=\"login\""));
    TRY(attr_method_get(w));
    TRY(w.write("><fieldset><legend>"));
    TRY(writeEscaped(w, "Select a Provider:"));
    TRY(closeTag_legend(w));
    // A failed entry returns from the whole function, so neither later entries nor the closing
    // tags follow.
    for (const ProviderChoice& p : providers) TRY(writeEntry(w, p));
    TRY(closeTag_fieldset(w));
    TRY(w.write("<button class=\"ui button\""));
    TRY(attr_type_submit(w));
    TRY(w.write(">"));
    TRY(writeEscaped(w, "Login"));
    TRY(closeTag_button(w));
    return closeTag_form(w);
}

Status provider_select_html(Writer& w, std::span<const ProviderChoice> providers) {
    TRY(w.write("<html"));
    TRY(attr_lang_en(w));
    TRY(w.write("><head><title>"));
    TRY(writeEscaped(w, "Select An Identity Provider"));
    TRY(closeTag_title(w));
    TRY(w.write("<meta"));
    TRY(attr_charset_utf8(w));
    TRY(w.write("><meta"));
    TRY(attr_httpEquiv_xUaCompatible(w));
    TRY(attr_content_ieEdge(w));
    TRY(w.write("><meta"));
    TRY(attr_name_viewport(w));
    TRY(attr_content_viewport(w));
    TRY(w.write("><link"));
    TRY(attr_rel_icon(w));
    TRY(attr_href_emptyData(w));
    TRY(w.write("><link"));
    TRY(attr_rel_stylesheet(w));
    // Leaves the value open; the quote that ends it is the first byte of the `" integrity="`
    // fragment.
    TRY(attrOpen_href(w));
    TRY(w.write(kFomanticCssUrl));
    TRY(w.write("\" integrity=\""));
    // Address and hash belong together: a browser refuses a style sheet whose bytes do not match
    // the hash.
    TRY(w.write(kFomanticCssIntegrity));
    TRY(w.write("\""));
    // A browser can check the integrity of a sheet from another origin only when it is fetched
    // with CORS, which this attribute asks for.
    TRY(attr_crossorigin_anonymous(w));
    TRY(w.write("><style>"));
    TRY(w.write(kStyle));
    TRY(w.write("</style>"));
    TRY(closeTag_head(w));
    TRY(w.write("<body><div class=\"ui main menu\"><div class=\"right item\"><span>"));
    TRY(writeEscaped(w, "Powered by"));
    TRY(closeTag_span(w));
    TRY(w.write("<a"));
    TRY(attrOpen_href(w));
    TRY(w.write(kKeyrelayHome));
    TRY(w.write("\">"));
    TRY(writeEscaped(w, "Keyrelay"));
    TRY(closeTag_a(w));
    TRY(closeTag_div(w));
    TRY(closeTag_div(w));
    TRY(w.write("<div>"));
    TRY(provider_select_form(w, providers));
    TRY(closeTag_div(w));
    TRY(closeTag_body(w));
    return closeTag_html(w);
}

}  // namespace mk

// The template engine on any page and any parameter values. The page is made
// free of '<', '"' and '\'', and every value the client controls (request
// parameters, an object parameter, a CGI variable) holds all three: a raw one
// in the output can only have come from a value. A page without '@' is
// copied byte for byte.
#include <cstring>
#include <string>

#include "core/state.h"
#include "input/params.h"
#include "output/template.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void render(void *name) {
    instant_template_path(static_cast<const char *>(name), fuzz_dir().c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    fuzz_reader in(data, size);
    const std::string markup = "<\"'";
    std::string a = markup + in.line();
    std::string b = in.line() + markup;
    std::string variable = markup + in.line();
    std::string page = in.rest();
    for (char &c : page)
        if (c == '<' || c == '"' || c == '\'') c = '_';

    params = json_object();
    version = json_object();
    set_param(version, "NAME", "KVELDA DEVICE");
    set_param(params, "a", a.c_str());
    set_param(params, "b", b.c_str());
    // Values that are not UTF-8 are refused by the store; the marks must be there.
    if (!get_param(params, "a")) set_param(params, "a", markup.c_str());
    if (!get_param(params, "b")) set_param(params, "b", markup.c_str());
    json_object_set_new(params, "j", json_pack("{s:s}", "k", get_param(params, "a")));
    fuzz_setenv("HTTP_USER_AGENT", variable);
    strcpy(cgi_app_name, "zezez.cgi");

    write_whole_file(fuzz_dir() + "page.html", page);
    char name[] = "page.html";
    std::string out = fuzz_capture(render, name);
    if (out.find_first_of(markup) != std::string::npos)
        fuzz_fail("raw markup from a value reached the page", out);
    if (page.find('@') == std::string::npos && out != page)
        fuzz_fail("a page without placeholders was changed", out);

    free_parameters(version);
    version = nullptr;
    free_parameters(params);
    params = nullptr;
    return 0;
}

// Feeds the page's JSON argument text to InPlaceArgs as the prepare commands read it:
// a byte, texts, a nested record entered by its exact keys, a small value and a
// large text with and without its escapes undone. Checks that nothing crashes and
// that a large text found in place lies inside the payload's block.

#include "framework/command_args_in_place.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check_inside(framework::SharedText const& shared)
{
    if (!shared.owner)
        std::abort();
    auto const* begin = shared.owner->data();
    if (shared.text.data() < begin || shared.text.data() + shared.text.size() > begin + shared.owner->size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    framework::Invoke call { .command = "cmd",
        .payload = framework::JsonPayload { std::string(reinterpret_cast<char const*>(data), size) },
        .resolver = framework::Resolver([](framework::Answer) {}) };
    framework::InPlaceArgs args(call);
    (void)args.unsigned_byte("version");
    if (auto large = args.large_string("doc"))
        (void)args.unescaped();
    if (auto entered = args.enter("request", { "version", "family", "doc" }); entered && *entered) {
        (void)args.unsigned_byte("version");
        (void)args.value("family");
    }
    (void)args.string("id");
    if (auto shared = args.shared_string("doc"))
        check_inside(*shared);
    return 0;
}

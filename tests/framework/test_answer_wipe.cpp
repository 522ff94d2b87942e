// An answer can hold a secret (a vault token): neither the answer's text nor the
// response body that carries it goes back to the allocator with the secret in it.
// This executable replaces the global operator new and delete, so that every block
// freed while a test watches is looked through for the secret.
#include "framework/ipc_protocol.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view secret = "tok-3f9c2a7e51d84b06.Zq_x";

std::atomic<bool> watching { false };
std::atomic<int> freed_with_secret { 0 };

void look_through(void* block, std::size_t size)
{
    if (!block || !watching.load())
        return;
    if (std::string_view(static_cast<char const*>(block), size).find(secret) != std::string_view::npos)
        ++freed_with_secret;
}

} // namespace

void* operator new(std::size_t size)
{
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept
{
    look_through(block, block ? malloc_usable_size(block) : 0);
    std::free(block);
}
void operator delete(void* block, std::size_t size) noexcept
{
    look_through(block, size);
    std::free(block);
}

namespace {

std::string with_secret() { return R"({"token":")" + std::string(secret) + R"(","user_id":"u","school_id":"s","saved_at":1})"; }

} // namespace

TEST(AnswerWipe, an_answer_text_and_its_response_body_are_cleared_before_their_memory_is_freed)
{
    struct Case {
        char const* name;
        framework::Answer answer;
    };
    Case cases[] {
        { "json", framework::JsonAnswer { with_secret() } },
        { "error", framework::ErrorAnswer { with_secret() } },
    };
    for (auto& c : cases) {
        freed_with_secret = 0;
        watching = true;
        auto response = framework::ipc_response(std::move(c.answer), "quillarium://localhost");
        bool const carried = std::string_view(reinterpret_cast<char const*>(response.body.data()), response.body.size())
                                 .find(secret)
            != std::string_view::npos;
        // As the web view gets it: on the heap, freed through the destroy notifier.
        auto const release = framework::body_release(response);
        release(new std::vector<std::uint8_t>(std::move(response.body)));
        watching = false;
        EXPECT_TRUE(carried) << c.name;
        EXPECT_EQ(freed_with_secret.load(), 0) << c.name;
    }
}

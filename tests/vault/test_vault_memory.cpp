// What only a store that can be made to fail shows: each system code, the size
// refusal before any call, and the clearing of the system's copy of the secret.
#include "platform/credential_store_memory.hpp"
#include "vault/wincred_backend.hpp"
#include "vault_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

using namespace vault_tests;
using platform::CredentialError;
using platform::MemoryCredentialStore;
using Operation = MemoryCredentialStore::Operation;

namespace {

// One valid record with one-character values and a saved_at of 1. Tests that get it through the
// command can expect those same values back, without the v, which the answer leaves out.
std::string const good_record = R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":1})";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

// The store comes before the app because members are initialised in declaration order and the app
// is built from it. Both hold the same store object, so a test can plant records, set failures and
// count calls behind the app's back.
struct Fixture {
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    VaultApp app { store };
    std::string call(char const* command, std::string body = "{}") { return outcome_of(app.call(command, std::move(body))); }
};

// Has to name the same record as teacher_target: the backend tests write through this config and
// then look the result up under that target.
vault::VaultConfig teacher_config() { return { teacher_identifier, "prod", "teacher" }; }

} // namespace

// A locked store and a missing record are states to vault_status but errors to vault_get. The
// other three codes answer "denied" in both.
TEST(VaultStoreFailures, each_read_failure_code_gets_its_answer_in_status_and_get)
{
    struct Case {
        CredentialError code;
        std::string status;
        std::string get;
    } const cases[] = {
        { CredentialError::no_such_logon_session, R"({"state":"locked","backend":"wincred"})", R"(error:{"code":"locked"})" },
        { CredentialError::access_denied, R"(error:{"code":"denied"})", R"(error:{"code":"denied"})" },
        { CredentialError::invalid_parameter, R"(error:{"code":"denied"})", R"(error:{"code":"denied"})" },
        { CredentialError::internal_error, R"(error:{"code":"denied"})", R"(error:{"code":"denied"})" },
        { CredentialError::not_found, R"({"state":"absent","backend":"wincred"})", R"(error:{"code":"absent"})" },
    };
    for (auto const& c : cases) {
        Fixture f;
        f.store->plant(teacher_target, bytes_of(good_record));
        // One call sets the failure for both commands below. In the not_found case the record is
        // planted all the same, so "absent" can only come from the code and not from what the
        // store holds.
        f.store->fail(Operation::read, c.code);
        EXPECT_EQ(f.call("vault_status"), c.status) << static_cast<int>(c.code);
        EXPECT_EQ(f.call("vault_get"), c.get) << static_cast<int>(c.code);
        EXPECT_TRUE(f.store->blob_of(teacher_target).has_value()) << "a failed read never deletes";
    }
}

// Here access_denied becomes "write_failed", while the same code on a read answers "denied". Only
// the missing logon session keeps its own answer, "locked".
TEST(VaultStoreFailures, each_write_and_delete_failure_code_gets_its_answer)
{
    struct Case {
        CredentialError code;
        std::string answer;
    } const cases[] = {
        { CredentialError::no_such_logon_session, R"(error:{"code":"locked"})" },
        { CredentialError::access_denied, R"(error:{"code":"write_failed"})" },
        { CredentialError::invalid_parameter, R"(error:{"code":"write_failed"})" },
        { CredentialError::internal_error, R"(error:{"code":"write_failed"})" },
    };
    for (auto const& c : cases) {
        Fixture f;
        f.store->plant(teacher_target, bytes_of(good_record));
        f.store->fail(Operation::write, c.code);
        f.store->fail(Operation::remove, c.code);
        EXPECT_EQ(f.call("vault_put", put_body("tok", "u", "s")), c.answer);
        EXPECT_EQ(f.call("vault_delete"), c.answer);
        // Compares the bytes and not just presence: the refused put must not have replaced the
        // record, nor the refused delete removed it.
        EXPECT_EQ(f.store->blob_of(teacher_target), bytes_of(good_record));
    }
}

TEST(VaultStoreFailures, a_failing_delete_of_a_corrupt_record_still_answers_corrupt)
{
    Fixture f;
    f.store->plant(teacher_target, bytes_of("{"));
    // The truncated record makes vault_get try to delete it. The failure of that delete must not
    // replace the answer about the record itself.
    f.store->fail(Operation::remove, CredentialError::access_denied);
    EXPECT_EQ(f.call("vault_get"), R"(error:{"code":"corrupt"})");
    EXPECT_EQ(f.store->remove_calls(), 1u);
    // An empty blob is corrupt even to vault_status, so this time the delete attempt comes from
    // that command. The counter runs on from the first part, hence 2.
    f.store->plant(teacher_target, {});
    EXPECT_EQ(f.call("vault_status"), R"(error:{"code":"corrupt"})");
    EXPECT_EQ(f.store->remove_calls(), 2u);
}

TEST(VaultStoreFailures, a_stored_record_is_read_up_to_16384_bytes_and_beyond_that_deleted_as_corrupt)
{
    // Only a store that takes more than the system's blob limit can hold such a
    // record; whitespace keeps the record itself valid at either length.
    Fixture f;
    std::string record = good_record;
    // Pads the record with spaces to exactly 16384 bytes, the longest that is still parsed. The
    // one space added further down makes it 16385, which is refused although the JSON is the same.
    record.resize(16384, ' ');
    f.store->plant(teacher_target, bytes_of(record));
    EXPECT_EQ(f.call("vault_get"), R"({"token":"t","user_id":"u","school_id":"s","saved_at":1})");
    record.push_back(' ');
    f.store->plant(teacher_target, bytes_of(record));
    EXPECT_EQ(f.call("vault_get"), R"(error:{"code":"corrupt"})");
    EXPECT_FALSE(f.store->blob_of(teacher_target).has_value());
}

// Each call is stopped by a different check: the window label, a control character in the user id,
// and an argument body that is not empty. The counters are unsigned, so a sum of 0 means that no
// read, write or delete was made.
TEST(VaultStoreFailures, the_checks_before_the_store_keep_it_untouched)
{
    Fixture f;
    EXPECT_EQ(outcome_of(f.app.call("vault_get", "{}", "other")), R"(error:{"code":"denied"})");
    EXPECT_EQ(f.call("vault_put", put_body("tok", "u\x01", "s")), R"(error:{"code":"write_failed"})");
    EXPECT_EQ(f.call("vault_status", "[0]"), R"(error:{"code":"denied"})");
    EXPECT_EQ(f.store->read_calls() + f.store->write_calls() + f.store->remove_calls(), 0u);
}

TEST(VaultStoreFailures, many_commands_at_once_leave_exactly_one_record)
{
    Fixture f;
    // Eight threads run 20 rounds of three commands, 480 calls in all. Their answers are ignored
    // because they depend on the interleaving; what counts is the state left once all threads have
    // been joined.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&f, i] {
            for (int k = 0; k < 20; ++k) {
                // Each thread writes a token of its own, tok-0 to tok-7, but to the same target,
                // so the puts replace one another and one record remains.
                f.call("vault_put", put_body("tok-" + std::to_string(i), "u", "s"));
                f.call("vault_get");
                f.call("vault_status");
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(f.store->size(), 1u);
    // Each credential that a read took from the store must have been given back, also when reads
    // and writes overlapped.
    EXPECT_EQ(f.store->outstanding(), 0u);
}

TEST(WincredBackendLayer, writing_exactly_the_limit_reaches_the_store_and_one_byte_more_does_not)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    vault::WincredBackend backend(store);
    // 2560 bytes is the largest blob the backend passes on. The two buffers are filled with
    // different letters, so that the final comparison would show if the refused one had replaced
    // the first.
    std::vector<std::uint8_t> const limit(2560, 'a');
    std::vector<std::uint8_t> const over(2561, 'b');
    ASSERT_TRUE(backend.write(teacher_config(), limit).has_value());
    EXPECT_EQ(store->write_calls(), 1u);
    auto refused = backend.write(teacher_config(), over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), vault::VaultBackendError::failed);
    // Still 1 after the refusal: the size is checked before the store is called, so the store
    // never sees the 2561 bytes.
    EXPECT_EQ(store->write_calls(), 1u);
    EXPECT_EQ(store->blob_of(teacher_target), limit);
}

TEST(WincredBackendLayer, the_credential_is_generic_for_the_local_machine_with_the_role_as_user_name)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    vault::WincredBackend backend(store);
    EXPECT_EQ(backend.kind(), 1);
    // The target is the three values of the config in order, joined with '|'. Changing this form
    // would leave records already stored under the old name unreachable.
    EXPECT_EQ(vault::target_name(teacher_config()), "com.murvo.quillarium.teacher|prod|teacher");
    ASSERT_TRUE(backend.write(teacher_config(), bytes_of("x")).has_value());
    EXPECT_EQ(store->user_name_of(teacher_target), u"teacher");
    EXPECT_EQ(store->persist_of(teacher_target), platform::CredentialPersist::local_machine);
}

TEST(WincredBackendLayer, a_read_copies_the_blob_and_clears_the_systems_copy_before_freeing_it)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    vault::WincredBackend backend(store);
    store->plant(teacher_target, bytes_of(good_record));
    auto read = backend.read(teacher_config());
    ASSERT_TRUE(read.has_value());
    // There are two layers to unwrap: the outer one says whether the read worked, the inner one
    // whether there was a credential.
    ASSERT_TRUE(read->has_value());
    // The store's copy is already zeroed and freed by now, so a matching text shows that the
    // backend returned bytes of its own and not a view into the credential.
    EXPECT_EQ((*read)->text(), good_record);
    EXPECT_EQ(store->last_freed_blob_was_zeroed(), true);
    EXPECT_EQ(store->outstanding(), 0u);
}

TEST(WincredBackendLayer, empty_blobs_missing_credentials_and_failures_map_to_their_kinds)
{
    auto store = std::make_shared<MemoryCredentialStore>();
    vault::WincredBackend backend(store);

    // A missing credential is no error at this layer: a read succeeds with nothing inside, and a
    // remove succeeds with false.
    auto nothing = backend.read(teacher_config());
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
    auto not_there = backend.remove(teacher_config());
    ASSERT_TRUE(not_there.has_value());
    EXPECT_FALSE(*not_there);

    store->plant(teacher_target, {});
    auto empty = backend.read(teacher_config());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), vault::VaultBackendError::corrupt);
    // The credential must be freed on the corrupt path too, not only after a good read.
    EXPECT_EQ(store->outstanding(), 0u);
    // Removing still finds the credential, so a backend read leaves a corrupt one in place.
    // Deleting it is up to the vault commands.
    auto removed = backend.remove(teacher_config());
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed);

    // The backend keeps "denied" and "failed" apart for all three operations. The commands later
    // merge them: into "denied" for a read, into "write_failed" for a write or delete.
    struct Case {
        CredentialError code;
        vault::VaultBackendError kind;
    } const cases[] = {
        { CredentialError::no_such_logon_session, vault::VaultBackendError::locked },
        { CredentialError::access_denied, vault::VaultBackendError::denied },
        { CredentialError::internal_error, vault::VaultBackendError::failed },
        { CredentialError::invalid_parameter, vault::VaultBackendError::failed },
    };
    for (auto const& c : cases) {
        store->fail(Operation::read, c.code);
        store->fail(Operation::write, c.code);
        store->fail(Operation::remove, c.code);
        EXPECT_EQ(backend.read(teacher_config()).error(), c.kind);
        EXPECT_EQ(backend.write(teacher_config(), bytes_of("x")).error(), c.kind);
        EXPECT_EQ(backend.remove(teacher_config()).error(), c.kind);
    }
}

TEST(VaultSetup, a_state_already_managed_is_kept)
{
    framework::AppBuilder builder;
    bool factory_called = false;
    // Managed before the plugin is set up, so the plugin finds a state and has no reason to call
    // its factory.
    builder.manage<vault::VaultState>();
    builder.plugin(vault::vault_plugin([&factory_called] {
        factory_called = true;
        return std::make_shared<MemoryCredentialStore>();
    }));
    framework::testing::TestApp app(std::move(builder), vault_context(teacher_identifier));
    EXPECT_FALSE(factory_called);
    // The identifier does have a role, so "unsupported" can only come from the default-constructed
    // state that was kept.
    EXPECT_EQ(outcome_of(app.invoke("plugin:vault|vault_status")), R"({"state":"unsupported","backend":"none"})");
}

TEST(VaultSetup, a_vault_put_body_is_cleared_once_read)
{
    // The command owns its call; the body holds the token, so it is cleared once read.
    Fixture f;
    std::string captured;
    // Built by hand because the test has to look at the payload after the command has run. The
    // call is used by reference, so it must outlive context.run().
    framework::Invoke call { &f.app.app(),
        { "main", std::make_shared<framework::testing::TestWindow>("main"), "quillarium://localhost/" }, "vault_put",
        framework::JsonPayload { put_body("secret-token", "u", "s") }, {},
        framework::Resolver([&captured](framework::Answer answer) { captured = outcome_of(answer); }), {} };
    asio::io_context context;
    asio::co_spawn(context, vault::vault_put(call),
        [&call](std::exception_ptr, framework::Answer answer) { call.resolver.resolve(std::move(answer)); });
    // The coroutine runs here, on this thread. When run() returns, the command has finished and
    // the resolver has filled `captured`.
    context.run();
    EXPECT_EQ(captured, R"({"ok":true})");
    EXPECT_TRUE(std::get<framework::JsonPayload>(call.payload).text.empty());
}

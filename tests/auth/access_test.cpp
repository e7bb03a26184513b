/*
 * Checks whom the two access functions let through. An admin passes both and gets its own UUID
 * back from require_admin, while a BOX is refused there and reaches only the BOX that carries its
 * own id. Refusals are compared by kind and by their full text, so a change of wording fails here
 * too.
 */
#include "auth/access.hpp"

#include <gtest/gtest.h>

namespace tavrok::auth {
namespace {

using host::Uuid;
using protocol::Principal;

const Uuid kOwn = *Uuid::parse("0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08");
const Uuid kOther = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
// Matches no principal in these tests. The admin case that uses it expects success, so access is
// decided without asking whether the BOX exists.
const Uuid kUnknown = *Uuid::parse("00000000-0000-4000-8000-000000000000");

TEST(AccessTest, RequireAdmin) {
    auto admin = require_admin(Principal{protocol::principal::Admin{kOther}});
    ASSERT_TRUE(admin);
    EXPECT_EQ(*admin, kOther);

    // Even a BOX whose id equals an admin's UUID is no admin.
    for (const auto& id : {kOwn, kOther}) {
        auto refused = require_admin(Principal{protocol::principal::Box{id}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), host::HostError::Kind::Conflict);
        EXPECT_EQ(refused.error().text(),
                  "conflict: admin authentication required for this websocket command");
    }
}

TEST(AccessTest, RequireBoxAccess) {
    struct Case {
        const char* name;
        Principal principal;
        Uuid box_id;
        const char* error;  // null: allowed
    };
    // The two refusals swap the same pair of ids, so a message that named them in the wrong order
    // would fail.
    const Case cases[] = {
        {"admin, any BOX", protocol::principal::Admin{kOther}, kOwn, nullptr},
        {"admin, a BOX that does not exist", protocol::principal::Admin{kOther}, kUnknown, nullptr},
        {"admin, its own UUID as BOX id", protocol::principal::Admin{kOther}, kOther, nullptr},
        {"BOX, its own", protocol::principal::Box{kOwn}, kOwn, nullptr},
        {"BOX, another", protocol::principal::Box{kOwn}, kOther,
         "conflict: box-authenticated connection for 0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08 cannot access BOX "
         "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"BOX, the other way round", protocol::principal::Box{kOther}, kOwn,
         "conflict: box-authenticated connection for 67e55044-10b1-426f-9247-bb680e5fe0c8 cannot access BOX "
         "0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = require_box_access(c.principal, c.box_id);
        if (c.error == nullptr) {
            EXPECT_TRUE(result);
        } else {
            // ASSERT leaves the whole test at once, which keeps the lines below from reading an
            // error out of a successful result.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), host::HostError::Kind::Conflict);
            EXPECT_EQ(result.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace tavrok::auth

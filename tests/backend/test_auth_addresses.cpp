// Addresses that print alike are one address: a full-width letter, a
// combining accent or another letter case is the same address once
// normalized (NFKC, lower case); a letter of another script that looks like
// a Latin one makes an address that mixes scripts, as a mark hidden in the
// letter before it or a whole part written in another script's Latin
// look-alikes make one that misleads by itself (refused); one whose
// confusable skeleton is another account's is refused as taken where one of
// the two has a character beyond ASCII (two ASCII addresses that print alike,
// "rn" and "m", are two people's mailboxes). Every road
// to a new address is held to it: sign-up, PUT /user and the address change
// RPCs; every spelling refused as taken signs in to the account it names.
// Addresses wholly in one other script stay welcome.

#include "backend_test.h"

#include "auth/address_text.h"
#include "auth/auth_service.h"
#include "db/database.h"
#include "db/schema.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

enum class Expect { Free, Refused, Taken };

struct AddressCase {
    const char *what;
    std::string address;
    Expect expect;
    std::string stored;   // for a free address: its stored form; for a taken one: the account's
};

// Accounts exist for anna@example.com, josé@example.com (precomposed é),
// cop@example.com, strasse@example.com, barn.n@example.com, johno@example.com
// and user1@example.com.
const std::vector<AddressCase> &addressCases()
{
    static const std::vector<AddressCase> cases = {
        {"Cyrillic a among Latin letters", "\u0430nna@example.com", Expect::Refused, ""},
        {"Cyrillic e among Latin letters", "jos\u0435@example.com", Expect::Refused, ""},
        {"Greek omicron among Latin letters", "c\u03bfp@example.com", Expect::Refused, ""},
        {"wholly Cyrillic, printing as cop", "\u0441\u043e\u0440@example.com", Expect::Refused, ""},
        {"wholly Cyrillic ending in a palochka, printing as paypal", "\u0440\u0430\u0443\u0440\u0430\u04cf@example.com", Expect::Refused, ""},
        {"i with a combining dot above", "i\u0307vy@example.com", Expect::Refused, ""},
        {"j with a combining dot above", "j\u0307ay@example.com", Expect::Refused, ""},
        {"full-width a", "\uff41nna@example.com", Expect::Taken, "anna@example.com"},
        {"combining acute accent", "jose\u0301@example.com", Expect::Taken, "jos\u00e9@example.com"},
        {"another letter case", "ANNA@Example.com", Expect::Taken, "anna@example.com"},
        {"another letter case beyond ASCII", "JOS\u00c9@example.com", Expect::Taken, "jos\u00e9@example.com"},
        {"Latin alpha for a", "\u0251nna@example.com", Expect::Taken, "anna@example.com"},
        {"digit zero for o, both ASCII", "c0p@example.com", Expect::Free, "c0p@example.com"},
        {"m for rn, both ASCII", "bam.n@example.com", Expect::Free, "bam.n@example.com"},
        {"digit zero for o at the end, both ASCII", "john0@example.com", Expect::Free, "john0@example.com"},
        {"letter l for digit one, both ASCII", "userl@example.com", Expect::Free, "userl@example.com"},
        {"ideographic number zero for o", "c\u3007p@example.com", Expect::Refused, ""},
        {"sharp s, which folds to ss", "stra\u00dfe@example.com", Expect::Taken, "strasse@example.com"},
        {"wholly Cyrillic of its own", "\u0438\u0432\u0430\u043d@example.com", Expect::Free, "\u0438\u0432\u0430\u043d@example.com"},
        {"Japanese kanji and kana", "\u7530\u4e2d\u305f\u308d\u3046@example.com", Expect::Free, "\u7530\u4e2d\u305f\u308d\u3046@example.com"},
        {"full-width letters of a new address", "\uff42\uff4fb@example.com", Expect::Free, "bob@example.com"},
        {"accented Latin of its own", "ren\u00e9e@example.com", Expect::Free, "ren\u00e9e@example.com"},
        {"capital accented Latin of its own", "\u00c9LISE@example.com", Expect::Free, "\u00e9lise@example.com"},
    };
    return cases;
}

// What a road to a new address answers for a refused and a taken address.
struct Refusals {
    int refusedStatus;
    const char *refusedCode;
    int takenStatus;
    const char *takenCode;
};

// Checks the answer against the case's verdict; true when the address was
// taken on (the caller then checks what was stored).
bool expectVerdict(const HttpResult &r, Expect expect, const Refusals &answers)
{
    switch (expect) {
    case Expect::Refused:
        EXPECT_EQ(r.status, answers.refusedStatus) << r.body;
        EXPECT_EQ(r.json().value("code", ""), answers.refusedCode) << r.body;
        return false;
    case Expect::Taken:
        EXPECT_EQ(r.status, answers.takenStatus) << r.body;
        EXPECT_EQ(r.json().value("code", ""), answers.takenCode) << r.body;
        return false;
    case Expect::Free:
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200;
    }
    return false;
}

class Addresses : public BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        for (const char *taken : {"anna@example.com", "jos\u00e9@example.com", "cop@example.com", "strasse@example.com", "barn.n@example.com",
                                  "johno@example.com", "user1@example.com"})
            backend.signUp(taken);
    }
};

TEST_F(Addresses, SignUpRefusesLookAlikesAndStoresTheNormalizedAddress)
{
    for (const auto &c : addressCases()) {
        SCOPED_TRACE(c.what);
        const auto r = backend.http().postJson("/auth/v1/signup", {{"email", c.address}, {"password", "correct-horse-1"}}, backend.headers());
        if (expectVerdict(r, c.expect, {400, "validation_failed", 422, "user_already_exists"})) {
            EXPECT_EQ(r.json()["user"]["email"], c.stored);
            // Signing in with either spelling finds the account.
            EXPECT_NO_THROW(backend.signIn(c.address));
            EXPECT_NO_THROW(backend.signIn(c.stored));
        }
    }
}

// Whatever spelling sign-up refuses as taken names that account: signing in
// with it, asking for a reset link or for the confirmation mail again all
// reach the account (the mail goes to the account's own address).
TEST_F(Addresses, EverySpellingRefusedAsTakenReachesItsAccount)
{
    for (const auto &c : addressCases()) {
        if (c.expect != Expect::Taken)
            continue;
        SCOPED_TRACE(c.what);
        const auto r = backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", c.address}, {"password", "correct-horse-1"}},
                                               backend.headers());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["user"].value("email", ""), c.stored) << r.body;

        const auto mailsBefore = backend.outbox().size();
        EXPECT_EQ(backend.http().postJson("/auth/v1/recover", {{"email", c.address}}, backend.headers()).status, 200);
        EXPECT_EQ(backend.http().postJson("/auth/v1/resend", {{"type", "signup"}, {"email", c.address}}, backend.headers()).status, 200);
        const auto mails = backend.outbox();
        ASSERT_EQ(mails.size(), mailsBefore + 2);
        for (auto i = mailsBefore; i < mails.size(); ++i)
            EXPECT_EQ(mails[i].to, c.stored);
    }
}

// A spelling of the address the account was made with, signed up again in
// capitals, is refused as taken, and signs in.
TEST_F(Addresses, SignInAndSignUpAgreeOnLetterCase)
{
    backend.signUp("\u00e9lise@example.com");
    for (const char *spelling : {"\u00c9lise@example.com", "\u00c9LISE@example.com"}) {
        SCOPED_TRACE(spelling);
        const auto again = backend.http().postJson("/auth/v1/signup", {{"email", spelling}, {"password", "correct-horse-1"}}, backend.headers());
        EXPECT_EQ(again.status, 422) << again.body;
        EXPECT_NO_THROW(backend.signIn(spelling));
    }
}

// The domain's labels are held to the same rule as the local part: one
// letter of another script among a label's Latin ones is refused, though
// no account has an address that prints alike. A label wholly in one
// script beside a label in another is fine. (Sign-up and PUT /user take
// ASCII domains only; the address change RPCs take any.)
TEST_F(Addresses, AddressChangeRefusesADomainLabelThatMixesScripts)
{
    const AddressCase cases[] = {
        {"Cyrillic a in the domain's name", "zoe@ex\u0430mple.org", Expect::Refused, ""},
        {"Greek omicron in a middle label", "zoe@mail.ex\u03bfmple.org", Expect::Refused, ""},
        {"Cyrillic es in the top-level label", "zoe@example.\u0441om", Expect::Refused, ""},
        {"wholly Cyrillic labels", "\u0438\u0432\u0430\u043d@\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", Expect::Free,
         "\u0438\u0432\u0430\u043d@\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"},
        {"kanji with kana in a label beside a Latin one", "taro@\u4f8b\u3048.jp", Expect::Free, "taro@\u4f8b\u3048.jp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(misleadingAddress(c.address), c.expect == Expect::Refused);
        const auto person = backend.newAccount("domain");
        const auto r = backend.rpc("create_pending_email_change",
                                   {{"p_user_id", person.id}, {"p_old_email", person.email}, {"p_new_email", c.address}}, person.token);
        if (expectVerdict(r, c.expect, {400, "22023", 409, "23505"})) {
            const auto status = backend.rpc("vud", {{"p_action", "get_status"}}, person.token);
            EXPECT_EQ(status.json()["pending_changes"]["new_email"], c.stored) << status.body;
        }
    }
}

TEST_F(Addresses, PasswordEndpointAddressChangeRefusesLookAlikes)
{
    for (const auto &c : addressCases()) {
        SCOPED_TRACE(c.what);
        const auto person = backend.newAccount("changer");
        const auto r = backend.http().putJson("/auth/v1/user", {{"email", c.address}}, backend.headers(person.token));
        if (expectVerdict(r, c.expect, {400, "validation_failed", 422, "email_exists"}))
            EXPECT_EQ(r.json()["new_email"], c.stored);
    }
}

TEST_F(Addresses, AddressChangeRpcsRefuseLookAlikes)
{
    for (const auto &c : addressCases()) {
        for (const bool direct : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (direct ? ", create_pending_email_change" : ", vud"));
            const auto person = backend.newAccount("mover");
            const auto r = direct ? backend.rpc("create_pending_email_change",
                                                {{"p_user_id", person.id}, {"p_old_email", person.email}, {"p_new_email", c.address}}, person.token)
                                  : backend.rpc("vud", {{"p_action", "initiate_email_change"}, {"p_email", c.address}}, person.token);
            if (expectVerdict(r, c.expect, {400, "22023", 409, "23505"})) {
                const auto status = backend.rpc("vud", {{"p_action", "get_status"}}, person.token);
                EXPECT_EQ(status.json()["pending_changes"]["new_email"], c.stored) << status.body;
            }
        }
    }
}

// The caller's own address is recognised however it is spelled (a
// full-width letter, another letter case, blanks around it).
TEST_F(Addresses, OwnAddressIsRecognisedInAnySpelling)
{
    const std::string token = backend.signIn("anna@example.com")["access_token"];
    const auto user = backend.server().auth().userIdByEmail("\uff41nna@example.com");
    ASSERT_TRUE(user);
    for (const std::string spelling : {"\uff41nna@example.com", " ANNA@example.com "}) {
        SCOPED_TRACE(spelling);
        const auto sent = backend.fn("send-otp-email", {{"email", spelling}, {"type", "registration"}}, token);
        EXPECT_EQ(sent.status, 200) << sent.body;
        const auto code = backend.lastMailMatch("anna@example.com", std::regex(R"(\b(\d{6})\b)"), 1);
        ASSERT_TRUE(code);
        const auto verified = backend.fn("verify-otp", {{"email", spelling}, {"otp", *code}, {"type", "registration"}}, token);
        EXPECT_EQ(verified.status, 200) << verified.body;
        const auto change = backend.rpc("create_pending_email_change",
                                        {{"p_user_id", *user}, {"p_old_email", spelling}, {"p_new_email", "anna.new@example.com"}}, token);
        EXPECT_EQ(change.status, 200) << change.body;
        const auto same = backend.rpc("vud", {{"p_action", "initiate_email_change"}, {"p_email", spelling}}, token);
        EXPECT_EQ(same.status, 400) << same.body;   // the current address, not a new one
    }
}

// A change recorded while its address was free is not completed once an
// account whose address prints alike exists.
TEST_F(Addresses, ChangeIsNotCompletedOntoALookAlikeTakenMeanwhile)
{
    const auto person = backend.newAccount("late");
    const auto recorded = backend.rpc("vud", {{"p_action", "initiate_email_change"}, {"p_email", "gaby@example.com"}}, person.token);
    ASSERT_EQ(recorded.status, 200) << recorded.body;
    const std::string changeId = recorded.json()["action_result"]["change_id"];
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", changeId}}, person.token).status, 200);
    const auto code = backend.lastMailMatch("gaby@example.com", std::regex(R"(\b(\d{6})\b)"), 1);
    ASSERT_TRUE(code);

    backend.signUp("\u0261aby@example.com");   // a Latin script g, printing as gaby
    const auto r = backend.fn("finalize-email-change", {{"change_id", changeId}, {"otp", *code}}, person.token);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(backend.server().auth().user(person.id)->value("email", ""), person.email);
}

TEST(AddressText, SkeletonsMatchWhatPrintsAlike)
{
    struct Pair {
        const char *a;
        const char *b;
        bool alike;
    };
    const Pair pairs[] = {
        {"cop@example.com", "\u0441\u043e\u0440@example.com", true},
        {"paypal@example.com", "\u0440\u0430\u0443\u0440\u0430l@example.com", true},
        {"anna@example.com", "ANNA@EXAMPLE.COM", true},
        {"foo@example.com", "f0o@example.com", true},
        {"foo@example.com", "f\u3007o@example.com", true},
        {"strasse@example.com", "stra\u00dfe@example.com", true},
        {"\u00e9lise@example.com", "\u00c9LISE@example.com", true},
        {"anna@example.com", "hanna@example.com", false},
        {"\u0438\u0432\u0430\u043d@example.com", "ivan@example.com", false},
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(std::string(p.a) + " / " + p.b);
        EXPECT_FALSE(addressSkeleton(p.a).empty());
        EXPECT_EQ(addressSkeleton(p.a) == addressSkeleton(p.b), p.alike);
    }
    EXPECT_EQ(addressSkeleton("\xff@example.com"), "");
    EXPECT_EQ(normalizedAddress("\xff@Example.com"), "\xff@Example.com");   // not UTF-8: left for the checks to refuse
    EXPECT_EQ(normalizedAddress("\u00c9LISE@Example.COM"), "\u00e9lise@example.com");
}

// Two spellings name one account when they are one address once normalized,
// or print alike and one of them has a character beyond ASCII: two ASCII
// addresses are two mailboxes, however alike they print.
TEST(AddressText, SameAddressComparesSkeletonsOnlyBeyondAscii)
{
    struct Pair {
        const char *a;
        const char *b;
        bool same;
    };
    const Pair pairs[] = {
        {"anna@example.com", "ANNA@example.com", true},
        {"anna@example.com", "\uff41nna@example.com", true},
        {"anna@example.com", "\u0251nna@example.com", true},            // Latin alpha
        {"cop@example.com", "\u0441\u043e\u0440@example.com", true},     // Cyrillic
        {"strasse@example.com", "stra\u00dfe@example.com", true},
        {"barn.n@example.com", "bam.n@example.com", false},
        {"john0@example.com", "johno@example.com", false},
        {"user1@example.com", "userl@example.com", false},
        {"c0p@example.com", "cop@example.com", false},
        {"c0p@example.com", "\u0441\u043e\u0440@example.com", true},    // one of them beyond ASCII
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(std::string(p.a) + " / " + p.b);
        EXPECT_EQ(sameAddress(p.a, p.b), p.same);
        EXPECT_EQ(sameAddress(p.b, p.a), p.same);
    }
}

// Two ASCII addresses that print alike are two accounts: each signs in with
// its own password, gets its own mail, and is taken only by its own
// spelling. A spelling beyond ASCII that prints like both names neither, and
// is refused.
TEST_F(Addresses, AsciiLookAlikesAreTwoPeople)
{
    const auto barn = backend.signIn("barn.n@example.com");
    const auto bam = backend.signUp("bam.n@example.com", "bams-own-password");
    ASSERT_TRUE(bam.contains("access_token")) << bam.dump();
    EXPECT_NE(bam["user"]["id"], barn["user"]["id"]);
    const auto signedIn = backend.http().postJson("/auth/v1/token?grant_type=password",
                                                  {{"email", "BAM.N@example.com"}, {"password", "bams-own-password"}}, backend.headers());
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_EQ(signedIn.json()["user"]["id"], bam["user"]["id"]);
    EXPECT_EQ(backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", "bam.n@example.com"}, {"password", "correct-horse-1"}},
                                      backend.headers()).status,
              400);   // barn.n's password does not open bam.n

    for (const char *address : {"barn.n@example.com", "bam.n@example.com"}) {
        const auto before = backend.outbox().size();
        EXPECT_EQ(backend.http().postJson("/auth/v1/recover", {{"email", address}}, backend.headers()).status, 200);
        const auto mails = backend.outbox();
        ASSERT_EQ(mails.size(), before + 1);
        EXPECT_EQ(mails.back().to, address);
    }
    const auto again = backend.http().postJson("/auth/v1/signup", {{"email", "bam.n@example.com"}, {"password", "correct-horse-1"}}, backend.headers());
    EXPECT_EQ(again.status, 422) << again.body;

    const std::string both = "b\u0251m.n@example.com";   // a Latin alpha: prints like barn.n and bam.n
    EXPECT_FALSE(backend.server().auth().userIdByEmail(both));
    const auto alike = backend.http().postJson("/auth/v1/signup", {{"email", both}, {"password", "correct-horse-1"}}, backend.headers());
    EXPECT_EQ(alike.status, 422) << alike.body;
}

// What misleads by itself, whatever accounts there are.
TEST(AddressText, MisleadingAddresses)
{
    struct Case {
        const char *address;
        bool misleads;
    };
    const Case cases[] = {
        {"paypal@example.com", false},
        {"\u0440\u0430\u0443\u0440\u0430\u04cf@example.com", true},   // wholly Cyrillic, each letter a Latin look-alike
        {"\u0441\u043e\u0440@example.com", true},
        {"\u03bf\u03c1\u03b1@example.com", true},                     // wholly Greek look-alikes
        {"p\u0430ypal@example.com", true},                              // mixed scripts
        {"i\u0307vy@example.com", true},                                // a dot hidden in an i
        {"j\u0307ay@example.com", true},
        {"ivy@\u0441\u043e\u0440.example.com", true},                   // in a label of the domain
        {"\u0438\u0432\u0430\u043d@example.com", false},               // wholly Cyrillic of its own
        {"\u043e\u043b\u044f@example.com", false},                      // Cyrillic with one letter of its own
        {"\u7530\u4e2d\u305f\u308d\u3046@example.com", false},
        {"c0p@example.com", false},                                     // taken or not is the skeleton's matter
        {"c\u3007p@example.com", true},                                 // its one letter outside Latin prints as an o
        {"ren\u00e9e@example.com", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(misleadingAddress(c.address), c.misleads) << c.address;
}

// A database of the schema files that come before `file`.
void applySchemaBefore(SQLite::Database &db, const std::string &file)
{
    configureDatabase(db);
    std::vector<SchemaFile> before;
    for (const auto &f : schemaFiles())
        if (f.name < file)
            before.push_back(f);
    applySchema(db, before);
}

// Accounts made before skeletons were kept get theirs from the migration,
// found by index; the triggers keep the column current afterwards.
TEST(AddressSkeletonMigration, FillsExistingAccountsAndKeepsThemCurrent)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    applySchemaBefore(db, "230_email_skeleton.sql");
    db.exec("INSERT INTO auth_users (id, email, created_at, updated_at) VALUES "
            "('u1', '\u0441\u043e\u0440@example.com', 0, 0), ('u2', 'anna@example.com', 0, 0)");
    applySchema(db);

    EXPECT_EQ(db.execAndGet("SELECT email_skeleton FROM auth_users WHERE id = 'u1'").getString(), addressSkeleton("cop@example.com"));
    EXPECT_EQ(checkNewAddress(db, "cop@example.com", ""), NewAddress::Taken);
    EXPECT_EQ(checkNewAddress(db, "cop@example.com", "u1"), NewAddress::Free);   // its own address
    EXPECT_EQ(checkNewAddress(db, "c\u043ep@example.com", ""), NewAddress::Refused);
    EXPECT_EQ(accountWithAddress(db, "\u0441\u043e\u0440@example.com"), "u1");
    EXPECT_EQ(accountWithAddress(db, "c0p@example.com"), "u1");   // prints as its address
    EXPECT_EQ(accountWithAddress(db, "ANNA@example.com"), "u2");

    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN SELECT 1 FROM auth_users WHERE email_skeleton = ?");
    plan.bind(1, addressSkeleton("cop@example.com"));
    std::string steps;
    while (plan.executeStep())
        steps += plan.getColumn(3).getString() + "\n";
    EXPECT_NE(steps.find("auth_users_email_skeleton"), std::string::npos) << steps;
    // An ASCII address is compared only with addresses beyond ASCII, found by a partial index.
    SQLite::Statement asciiPlan(db, "EXPLAIN QUERY PLAN SELECT id FROM auth_users WHERE email_skeleton = ?1 AND length(email) <> length(CAST(email AS BLOB)) "
                                    "AND id <> ?2 LIMIT ?3");
    steps.clear();
    while (asciiPlan.executeStep())
        steps += asciiPlan.getColumn(3).getString() + "\n";
    EXPECT_NE(steps.find("auth_users_email_skeleton_beyond_ascii"), std::string::npos) << steps;

    db.exec("UPDATE auth_users SET email = 'cop2@example.com' WHERE id = 'u1'");
    db.exec("INSERT INTO auth_users (id, email, created_at, updated_at) VALUES ('u3', '\uff4dary@example.com', 0, 0)");
    EXPECT_EQ(checkNewAddress(db, "cop@example.com", ""), NewAddress::Free);
    EXPECT_EQ(checkNewAddress(db, "cop2@example.com", ""), NewAddress::Taken);
    EXPECT_EQ(db.execAndGet("SELECT email_skeleton FROM auth_users WHERE id = 'u3'").getString(), addressSkeleton("\uff4dary@example.com"));
}

// Skeletons kept before they were taken of the folded text and folded once
// more are computed again, so an account made then is found by what prints
// like it now.
TEST(AddressSkeletonMigration, ComputesEveryKeptSkeletonAgain)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    applySchemaBefore(db, "240_email_skeleton_case.sql");
    // An account made before look-alikes were refused: a digit zero and a Cyrillic o.
    db.exec("INSERT INTO auth_users (id, email, created_at, updated_at) VALUES ('u1', 'f0\u043e@example.com', 0, 0), ('u2', 'bar@example.com', 0, 0)");
    // As the server kept them: the skeleton of the folded text, not folded after.
    db.exec("UPDATE auth_users SET email_skeleton = 'fOo@example.com' WHERE id = 'u1'");
    ASSERT_EQ(checkNewAddress(db, "foo@example.com", ""), NewAddress::Free);
    applySchema(db);

    EXPECT_EQ(checkNewAddress(db, "foo@example.com", ""), NewAddress::Taken);
    EXPECT_EQ(accountWithAddress(db, "foo@example.com"), "u1");
    EXPECT_EQ(db.execAndGet("SELECT email_skeleton FROM auth_users WHERE id = 'u2'").getString(), addressSkeleton("bar@example.com"));
}

} // namespace

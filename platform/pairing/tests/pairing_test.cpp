/*
 * Runs the pairing store and its manager on real files and keychain items below a scratch root,
 * which each test sets up before its first store call. The first two tests cover the identity and
 * the peer file through the free functions. The third follows removals from the manager, or from a
 * forked process, to a handler that records them on a queue. The manager belongs to the whole
 * process, so that test takes its handler out again.
 */
#include "platform/pairing/Pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

#include "platform/keychain/Keychain.h"
#include "platform/pairing/Crypto.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::pairing;

unsigned modeOf(const std::string& path) {
    struct stat st {};
    // 0xffff lies outside the 07777 mask, so a file that cannot be read for its mode never passes
    // for one with the expected bits.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

// A different key byte gives a peer with the same identifier that compares unequal, which is how a
// replacement is told from the first save.
Peer peer(const std::string& id, char keyByte = 'k') {
    Peer p;
    p.identifier = id;
    p.publicKey = std::string(32, keyByte);
    p.name = "Remote " + id;
    return p;
}

TEST(PairingStore, TheIdentityIsMadeOnceKeptInTheKeychainAndForgottenOnDelete) {
    zelko::testing::ScratchRoot root;
    platform::Error error;
    // Without `create`, a missing identity is reported as an error and nothing is made.
    EXPECT_FALSE(copyLocalIdentity(false, &error));
    EXPECT_EQ(error.code(), kErrorNotFound);
    auto first = copyLocalIdentity(true, &error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->privateKey.size(), 32u);
    // The stored halves must belong together: the public key is derived again from the seed and
    // compared.
    EXPECT_EQ(ed25519PublicKey(first->privateKey), first->publicKey);
    auto again = copyLocalIdentity(true, &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identifier, first->identifier);
    EXPECT_EQ(again->privateKey, first->privateKey);
    // The private key is the keychain's item, not a file of ours.
    platform::Error kc;
    EXPECT_EQ(platform::keychain::SecItemCopySecret(
                  {kIdentityKeychainService, kIdentityKeychainAccount, kIdentityKeychainGroup}, &kc),
              first->privateKey);
    // A named store has an identity of its own.
    auto other = copyLocalIdentity(true, &error, "remote-1");
    ASSERT_TRUE(other);
    EXPECT_NE(other->identifier, first->identifier);

    EXPECT_TRUE(deleteLocalIdentity(&error));
    EXPECT_TRUE(deleteLocalIdentity(&error));  // not having one is fine
    auto fresh = copyLocalIdentity(true, &error);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->identifier, first->identifier);
    // Deleting the default identity leaves the named store's alone. Passing false makes sure it is
    // read here and not made anew.
    EXPECT_EQ(copyLocalIdentity(false, &error, "remote-1")->identifier, other->identifier);
}

TEST(PairingStore, PeersPersistOnlyForTheirOwnerAndBadInputIsRefused) {
    zelko::testing::ScratchRoot root;
    platform::Error error;
    // No file yet counts as success with no peers, unlike the damaged file at the end.
    EXPECT_EQ(copyPeers(&error)->size(), 0u);
    ASSERT_TRUE(savePeer(peer("A"), &error));
    Peer b = peer("B");
    // Both fields are moved off their defaults, so the comparison with b below shows that they
    // survive the file.
    b.system = true;
    b.info = platform::Value::dictionary({{"Extra", "x"}});
    ASSERT_TRUE(savePeer(b, &error));
    ASSERT_TRUE(savePeer(peer("A", 'z'), &error));  // replaces, keeps the order
    auto peers = copyPeers(&error);
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->size(), 2u);
    EXPECT_EQ((*peers)[0], peer("A", 'z'));
    EXPECT_EQ((*peers)[1], b);
    EXPECT_EQ(modeOf(peersPath()), 0600u);
    // peersPath() already lies below the scratch root, while the directory constant has to be
    // mapped into it.
    EXPECT_EQ(modeOf(root(kPeersDirectory)), 0700u);
    EXPECT_FALSE(findPeer("A", "remote"));

    // Each case has one thing wrong. ".." is made only of permitted characters, so a check of the
    // character set alone would let it through.
    struct Bad {
        Peer p;
        std::string store;
        const char* why;
    } bad[] = {
        {peer(""), "", "no identifier"},
        {[] {
             auto p = peer("C");
             p.publicKey = "short";
             return p;
         }(),
         "", "short key"},
        {peer("D"), "../escape", "store name with a slash"},
        {peer("E"), "..", "store name dot-dot"},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(savePeer(c.p, &error, c.store)) << c.why;
        EXPECT_EQ(error.code(), kErrorInvalid) << c.why;
    }
    // The refused saves left the default store's two peers as they were.
    EXPECT_EQ(copyPeers(&error)->size(), 2u);

    // A damaged file is an error, never an empty list that the next save would write over.
    root.writeFile(std::string(kPeersDirectory) + "/Peers.plist", "not a property list", 0600);
    EXPECT_FALSE(copyPeers(&error));
    EXPECT_EQ(error.code(), kErrorStore);
    EXPECT_FALSE(savePeer(peer("F"), &error));
}

// Shared between the test's thread and the queue that runs the handler; the mutex guards
// `removed`.
struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Peer> removed;
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before waiting, so a report that arrived earlier is not missed,
        // and the time limit turns a lost one into a failure instead of a hang.
        return cv.wait_for(lock, 20s, [&] { return removed.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return removed.size();
    }
};

TEST(PairingStore, TheRemovedPeerHandlerHearsRemovalsHereAndByAnotherProcessOnce) {
    zelko::testing::ScratchRoot root;
    platform::Error error;
    Peer a = peer("A");
    a.info = platform::Value::dictionary({{"Key", "value"}});
    ASSERT_TRUE(savePeer(a, &error));
    ASSERT_TRUE(savePeer(peer("B"), &error));
    // The handler holds its own reference, so a call still queued when the test returns finds the
    // object alive.
    auto heard = std::make_shared<Heard>();
    auto& manager = PairingManager::instance();
    int token = manager.addRemovedPeerHandler([heard](const Peer& p) {
        std::lock_guard<std::mutex> lock(heard->m);
        heard->removed.push_back(p);
        heard->cv.notify_all();
    });

    EXPECT_FALSE(manager.removePeer("nobody", &error));
    EXPECT_EQ(error.code(), kErrorNotFound);
    ASSERT_TRUE(manager.removePeer("A", &error));
    ASSERT_TRUE(heard->waitFor(1));
    EXPECT_EQ(heard->removed[0], a);

    pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the exit handlers it inherited from the
    // test program.
    if (child == 0) {
        platform::Error e;
        ::_exit(deletePeer("B", &e, "") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Nothing here calls reload(), so this report can come only through the change notification.
    ASSERT_TRUE(heard->waitFor(2));
    EXPECT_EQ(heard->removed[1].identifier, "B");
    // The removal here was not reported again when its own change notification came back:
    // a later removal is the third report, not the fourth.
    ASSERT_TRUE(savePeer(peer("C"), &error));
    // C was saved past the manager; this read lets it learn of C before the removal.
    manager.reload();
    ASSERT_TRUE(manager.removePeer("C", &error));
    ASSERT_TRUE(heard->waitFor(3));
    manager.reload();
    platform::queue::Queue::global()->sync([] {});
    EXPECT_EQ(heard->count(), 3u);
    manager.removeHandler(token);
}

}  // namespace

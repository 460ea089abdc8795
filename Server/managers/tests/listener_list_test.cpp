#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Server/core/ListenerList.h"

namespace {

struct Recorder {
    std::vector<std::string>* calls;
    std::string name;
};

std::vector<std::string> round(const ListenerList<Recorder>& list) {
    std::vector<std::string> seen;
    list.notify([&](Recorder* r) { seen.push_back(r->name); });
    return seen;
}

using Names = std::vector<std::string>;

TEST(ListenerList, KeepsInsertionOrderWithoutDuplicates) {
    std::vector<std::string> calls;
    Recorder a{&calls, "a"}, b{&calls, "b"}, c{&calls, "c"};
    ListenerList<Recorder> list;
    EXPECT_EQ(round(list), Names{});
    list.addListener(&a);
    list.addListener(&b);
    list.addListener(&a);
    list.addListener(&c);
    EXPECT_EQ(round(list), (Names{"a", "b", "c"}));
    list.removeListener(&b);
    EXPECT_EQ(round(list), (Names{"a", "c"}));
    list.removeListener(&b);  // not present: nothing changes
    EXPECT_EQ(round(list), (Names{"a", "c"}));
    list.removeListener(&a);
    list.removeListener(&c);
    EXPECT_EQ(round(list), Names{});
}

// A listener that changes the list from inside its own callback.
struct SelfRemover {
    ListenerList<SelfRemover>* list;
    std::string name;
    SelfRemover* addDuringCall = nullptr;
    bool removeSelf = false;
    int calls = 0;
    void told() {
        ++calls;
        if (removeSelf) list->removeListener(this);
        if (addDuringCall) list->addListener(addDuringCall);
    }
};

TEST(ListenerList, ListenersMayChangeTheListWhileBeingTold) {
    ListenerList<SelfRemover> list;
    SelfRemover late{&list, "late"};
    SelfRemover a{&list, "a", &late, true};
    SelfRemover b{&list, "b"};
    list.addListener(&a);
    list.addListener(&b);
    list.notify([](SelfRemover* l) { l->told(); });
    // a left during its call, b after it was still told, and late only joins the next round.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(late.calls, 0);
    list.notify([](SelfRemover* l) { l->told(); });
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 2);
    EXPECT_EQ(late.calls, 1);
}

// A listener removed by an earlier one in the same round was copied already: told once more.
TEST(ListenerList, ListenerRemovedDuringARoundIsToldOnceMore) {
    ListenerList<SelfRemover> list;
    SelfRemover b{&list, "b"};
    SelfRemover a{&list, "a"};
    list.addListener(&a);
    list.addListener(&b);
    list.notify([&](SelfRemover* l) {
        l->told();
        if (l == &a) list.removeListener(&b);
    });
    EXPECT_EQ(b.calls, 1);
    list.notify([](SelfRemover* l) { l->told(); });
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(a.calls, 2);
}

struct Source : SystemMonitorSource {
    std::vector<std::string> events;
    const void* lastList = nullptr;
    // What the list held when the delegate was called (it runs under the list's lock).
    void startSource(const void* list) override {
        events.push_back("start");
        lastList = list;
    }
    void stopSource(const void* list) override {
        events.push_back("stop");
        lastList = list;
    }
};

TEST(ObservedListenerList, DelegateToldOncePerChangeBetweenEmptyAndNonEmpty) {
    std::vector<std::string> calls;
    Recorder a{&calls, "a"}, b{&calls, "b"};
    Source source;
    ObservedListenerList<Recorder> list(&source);
    list.removeListener(&a);  // absent from an empty list: no delegate call
    EXPECT_TRUE(source.events.empty());
    list.addListener(&a);
    list.addListener(&b);
    list.addListener(&a);
    EXPECT_EQ(source.events, Names{"start"});
    EXPECT_EQ(source.lastList, &list);
    list.removeListener(&b);
    EXPECT_EQ(source.events, Names{"start"});
    list.removeListener(&b);
    list.removeListener(&a);
    EXPECT_EQ(source.events, (Names{"start", "stop"}));
    list.addListener(&a);
    EXPECT_EQ(source.events, (Names{"start", "stop", "start"}));
    EXPECT_EQ(round(list), Names{"a"});
}

// One delegate serving two lists learns which list changed.
TEST(ObservedListenerList, OneDelegateTellsTheListsApart) {
    std::vector<std::string> calls;
    Recorder a{&calls, "a"};
    Source source;
    ObservedListenerList<Recorder> first(&source), second(&source);
    first.addListener(&a);
    EXPECT_EQ(source.lastList, &first);
    second.addListener(&a);
    EXPECT_EQ(source.lastList, &second);
    first.removeListener(&a);
    EXPECT_EQ(source.lastList, &first);
    EXPECT_EQ(source.events, (Names{"start", "start", "stop"}));
}

}  // namespace

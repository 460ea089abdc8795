#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

// Listeners of one interface, in the order they were added, each at most once. The list never
// owns its listeners. Notification runs on a copy taken under the lock and calls the listeners
// outside it, so a listener may add or remove listeners, or notify again, while being told; a
// listener removed during a round that already took its copy may be called once more.
template <typename Listener>
class ListenerList {
  public:
    void addListener(Listener* listener) {
        std::lock_guard<std::mutex> lock(m_);
        insertLocked(listener, [] {});
    }
    void removeListener(Listener* listener) {
        std::lock_guard<std::mutex> lock(m_);
        eraseLocked(listener, [] {});
    }
    bool contains(Listener* listener) const {
        std::lock_guard<std::mutex> lock(m_);
        return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
    }
    template <typename Callable>
    void notify(const Callable& callable) const {
        std::vector<Listener*> copy;
        {
            std::lock_guard<std::mutex> lock(m_);
            copy = listeners_;
        }
        for (Listener* l : copy) callable(l);
    }

  protected:
    // beforeFirst runs, under the lock, just before a listener goes into an empty list;
    // afterLast just after the last one left.
    template <typename BeforeFirst>
    void insertLocked(Listener* listener, BeforeFirst beforeFirst) {
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
        if (listeners_.empty()) beforeFirst();
        listeners_.push_back(listener);
        listeners_.shrink_to_fit();
    }
    template <typename AfterLast>
    void eraseLocked(Listener* listener, AfterLast afterLast) {
        auto it = std::find(listeners_.begin(), listeners_.end(), listener);
        if (it == listeners_.end()) return;
        listeners_.erase(it);
        listeners_.shrink_to_fit();
        if (listeners_.empty()) afterLast();
    }

    mutable std::mutex m_;
    std::vector<Listener*> listeners_;
};

// The delegate of an observed list: an operating-system source that runs only while somebody
// listens. Both calls come with the list's lock held and must not call back into that list.
class SystemMonitorSource {
  public:
    virtual ~SystemMonitorSource() = default;
    virtual void startSource(const void* list) = 0;
    virtual void stopSource(const void* list) = 0;
};

// A listener list that tells its delegate when it goes from empty to non-empty and back.
template <typename Listener>
class ObservedListenerList : public ListenerList<Listener> {
  public:
    explicit ObservedListenerList(SystemMonitorSource* delegate) : delegate_(delegate) {}
    void addListener(Listener* listener) {
        std::lock_guard<std::mutex> lock(this->m_);
        this->insertLocked(listener, [this] { delegate_->startSource(this); });
    }
    void removeListener(Listener* listener) {
        std::lock_guard<std::mutex> lock(this->m_);
        this->eraseLocked(listener, [this] { delegate_->stopSource(this); });
    }

  private:
    SystemMonitorSource* const delegate_;
};

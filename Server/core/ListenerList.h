#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

// Listeners of one interface. Notification runs on a copy taken under the lock, outside it,
// so a listener may add or remove listeners while being told.
template <typename Listener>
class ListenerList {
  public:
    void add(Listener* listener) {
        std::lock_guard<std::mutex> lock(m_);
        if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
            listeners_.push_back(listener);
    }
    void remove(Listener* listener) {
        std::lock_guard<std::mutex> lock(m_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    }
    void notify(const std::function<void(Listener*)>& block) const {
        std::vector<Listener*> copy;
        {
            std::lock_guard<std::mutex> lock(m_);
            copy = listeners_;
        }
        for (Listener* l : copy) block(l);
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_);
        return listeners_.size();
    }

  private:
    mutable std::mutex m_;
    std::vector<Listener*> listeners_;
};

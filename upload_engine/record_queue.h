// The engine's queue of records in arrival order, indexed by path: a lookup costs a hash and
// about one comparison whatever the length of the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

template <typename Record>
class record_queue {
public:
    using list_type = std::list<Record>;
    using iterator = typename list_type::iterator;
    using const_iterator = typename list_type::const_iterator;

    record_queue() : index_(16, std::hash<std::string>(), counted_equal{&comparisons_}) {}
    record_queue(const record_queue&) = delete;
    record_queue& operator=(const record_queue&) = delete;

    iterator begin() { return list_.begin(); }
    iterator end() { return list_.end(); }
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    Record& front() { return list_.front(); }
    Record& back() { return list_.back(); }

    void push_back(Record record) {
        list_.push_back(std::move(record));
        auto last = std::prev(list_.end());
        if (!index_.emplace(last->file_path, last).second) ++duplicates_;
    }

    iterator erase(iterator it) {
        auto found = index_.find(it->file_path);
        if (found != index_.end() && found->second == it) {
            index_.erase(found);
            // Another record of the same path (only a caller pushing duplicates makes one)
            // becomes the indexed one, the first in queue order.
            if (duplicates_ > 0) {
                for (auto other = list_.begin(); other != list_.end(); ++other) {
                    if (other != it && other->file_path == it->file_path) {
                        index_.emplace(other->file_path, other);
                        --duplicates_;
                        break;
                    }
                }
            }
        } else if (duplicates_ > 0) {
            --duplicates_;
        }
        return list_.erase(it);
    }

    void clear() {
        index_.clear();
        list_.clear();
        duplicates_ = 0;
    }

    // The first record, in queue order, whose path is `path`; end() when there is none.
    iterator find(const std::string& path) {
        auto found = index_.find(path);
        return found == index_.end() ? list_.end() : found->second;
    }

    // Path comparisons made by lookups so far (a measure of the index, for tests and benchmarks).
    uint64_t comparisons() const { return comparisons_.load(std::memory_order_relaxed); }

private:
    struct counted_equal {
        std::atomic<uint64_t>* count;
        bool operator()(const std::string& a, const std::string& b) const {
            count->fetch_add(1, std::memory_order_relaxed);
            return a == b;
        }
    };

    std::atomic<uint64_t> comparisons_{0};
    list_type list_;
    std::unordered_map<std::string, iterator, std::hash<std::string>, counted_equal> index_;
    size_t duplicates_ = 0;
};

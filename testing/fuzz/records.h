#pragma once

// The framing of the fuzz targets that play a sequence of steps: the input is a run of
// records [kind][length][bytes]. A record's length is cut to what is left of the input, and a
// lone trailing byte (a kind without a length) ends the run, so every input is a valid run and
// the committed corpora keep their meaning.
//
//     for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) { ... }

#include <cstddef>
#include <cstdint>

namespace fuzzrecords {

struct Record {
    uint8_t kind;  // the whole byte: targets take kind % n and may read flags from its high bits
    const uint8_t* bytes;
    size_t length;
};

class Records {
  public:
    Records(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    class Iterator {
      public:
        Iterator(const uint8_t* data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos) {
            read();
        }

        const Record& operator*() const { return record_; }
        const Record* operator->() const { return &record_; }
        Iterator& operator++() {
            pos_ = next_;
            read();
            return *this;
        }
        bool operator==(const Iterator& other) const { return pos_ == other.pos_; }
        bool operator!=(const Iterator& other) const { return pos_ != other.pos_; }

      private:
        // Reads the record at pos_, or moves pos_ to the end when no whole header is left.
        void read() {
            if (pos_ + 2 > size_) {
                pos_ = size_;
                return;
            }
            size_t length = data_[pos_ + 1];
            const size_t start = pos_ + 2;
            if (length > size_ - start) length = size_ - start;
            record_ = Record{data_[pos_], data_ + start, length};
            next_ = start + length;
        }

        const uint8_t* data_;
        size_t size_;
        size_t pos_;
        size_t next_ = 0;
        Record record_{};
    };

    Iterator begin() const { return Iterator(data_, size_, 0); }
    Iterator end() const { return Iterator(data_, size_, size_); }

  private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace fuzzrecords

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <bzlib.h>

namespace autopatcher {

// One bzip2 region of a patch, decompressed in chunks. Streams concatenated inside a region are
// read on, as RakNet's own reader does for the extra region. With `ahead`, a thread of its own
// decompresses up to a few chunks before the reader asks, so the regions of one patch inflate on
// separate cores; without it, chunks are made when asked for (cheaper for small patches).
class BzRegionReader
{
public:
    BzRegionReader(const std::uint8_t* data, std::size_t size, bool ahead);
    ~BzRegionReader();
    BzRegionReader(const BzRegionReader&) = delete;
    BzRegionReader& operator=(const BzRegionReader&) = delete;

    // Up to `max` next bytes, left in place: `data` stays valid until the next call. False when
    // the region ends early or is corrupt.
    bool Next(std::size_t max, const std::uint8_t*& data, std::size_t& length);
    // Exactly `length` bytes into `out`.
    bool Read(std::uint8_t* out, std::size_t length);
    // Whether a stream ends right after the bytes read, its checksum intact.
    bool Finish();

private:
    enum class ChunkKind
    {
        Bytes,     // `size` bytes; `streamEnd` when the stream's end follows them
        RegionEnd, // nothing left in the region where a stream would start
        Corrupt,   // a stream is damaged or truncated
    };
    struct Chunk
    {
        std::vector<std::uint8_t> bytes;
        std::size_t size = 0;
        bool streamEnd = false;
        ChunkKind kind = ChunkKind::Bytes;
    };

    // Decompressor side (the thread when reading ahead, else the reader).
    void Produce(Chunk& chunk);
    bool OpenNextStream();
    void CloseStream();
    void ProduceAhead();

    // Reader side.
    bool TakeChunk();
    void ReturnChunk();

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_consumed = 0; // compressed bytes of finished streams
    unsigned int m_passed = 0;  // compressed bytes handed to the open stream
    bz_stream m_stream{};
    bool m_open = false;
    bool m_failed = false; // the decompressor has met a region end or damage: nothing follows

    Chunk m_current;
    bool m_haveCurrent = false;
    std::size_t m_offset = 0; // read position in m_current

    // Guards m_ready, m_spare and m_stop between the reader and the read-ahead thread.
    std::mutex m_mutex;
    std::condition_variable m_readyChanged;
    std::condition_variable m_spareChanged;
    std::deque<Chunk> m_ready;
    std::vector<Chunk> m_spare;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace autopatcher

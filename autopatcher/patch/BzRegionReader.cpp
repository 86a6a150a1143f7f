/*
 * Decompresses one bzip2 region of a patch into fixed-size chunks and hands them to a reader,
 * either when asked or from a thread of its own. Produce, with OpenNextStream and CloseStream,
 * drives the bz_stream through the region's concatenated streams and records failure in m_failed.
 * TakeChunk and ReturnChunk move chunks between the reader and the thread through m_ready and
 * m_spare under m_mutex. Next, Read and Finish sit on top and see only the current chunk and an
 * offset into it. With read-ahead, m_stream is touched only by the thread until the destructor
 * joins it.
 */
#include "autopatcher/patch/BzRegionReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace autopatcher {

namespace {

// Buffer size of every chunk, 512 KiB; a chunk holds fewer bytes when its stream ends inside it.
constexpr std::size_t kChunkBytes = 512 * 1024;
// Chunks decompressed ahead of the reader, per region.
constexpr std::size_t kChunksAhead = 3;

} // namespace

BzRegionReader::BzRegionReader(const std::uint8_t* data, std::size_t size, bool ahead)
    : m_data(data), m_size(size)
{
    if (ahead) {
        // The pool the thread fills from: with kChunksAhead chunks, at most that many are
        // decompressed and not yet handed back by the reader.
        m_spare.resize(kChunksAhead);
        m_thread = std::thread([this] { ProduceAhead(); });
    }
}

BzRegionReader::~BzRegionReader()
{
    // The thread is stopped before the stream is closed, since it may be inside Produce using
    // m_stream; setting m_stop under the lock wakes it from its wait for a spare chunk.
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_spareChanged.notify_all();
        m_thread.join();
    }
    CloseStream();
}

bool BzRegionReader::OpenNextStream()
{
    if (m_consumed >= m_size)
        return false;
    std::memset(&m_stream, 0, sizeof m_stream);
    if (BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK)
        return false;
    m_open = true;
    // The new stream starts right after the bytes that the finished streams used.
    m_stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(m_data + m_consumed));
    // avail_in is an unsigned int, so at most 0xffffffff bytes go in at once; m_passed keeps the
    // count so the bytes used can be worked out at the stream's end.
    m_passed = static_cast<unsigned int>(std::min<std::size_t>(m_size - m_consumed, 0xffffffffu));
    m_stream.avail_in = m_passed;
    return true;
}

void BzRegionReader::CloseStream()
{
    if (m_open)
        BZ2_bzDecompressEnd(&m_stream);
    m_open = false;
}

// Fills one chunk; a chunk never reaches past the end of its stream.
void BzRegionReader::Produce(Chunk& chunk)
{
    chunk.bytes.resize(kChunkBytes);
    chunk.size = 0;
    chunk.streamEnd = false;
    chunk.kind = ChunkKind::Bytes;
    // After a failure every further chunk is Corrupt, so the reader keeps meeting it.
    if (m_failed) {
        chunk.kind = ChunkKind::Corrupt;
        return;
    }
    // With no compressed bytes left, this marks the region's end and also sets m_failed, so any
    // later Produce yields Corrupt.
    if (!m_open && !OpenNextStream()) {
        m_failed = true;
        chunk.kind = ChunkKind::RegionEnd;
        return;
    }
    while (chunk.size < kChunkBytes) {
        m_stream.next_out = reinterpret_cast<char*>(chunk.bytes.data() + chunk.size);
        const unsigned int want = static_cast<unsigned int>(kChunkBytes - chunk.size);
        m_stream.avail_out = want;
        const int rc = BZ2_bzDecompress(&m_stream);
        const std::size_t got = want - m_stream.avail_out;
        chunk.size += got;
        if (rc == BZ_STREAM_END) {
            // Example: 1000 bytes passed and 400 still unread at the end, so this stream used 600
            // and the next opens 600 bytes further on.
            m_consumed += m_passed - m_stream.avail_in;
            CloseStream();
            // The chunk stops here even when not full, so no chunk spans two streams and Finish
            // can see where a stream ended.
            chunk.streamEnd = true;
            return;
        }
        // Damage, or the input used up without the stream's end (truncated). The bytes before it
        // are still handed on; the reader meets the failure only if it needs more.
        if (rc != BZ_OK || (got == 0 && m_stream.avail_in == 0)) {
            CloseStream();
            m_failed = true;
            if (chunk.size == 0)
                chunk.kind = ChunkKind::Corrupt;
            return;
        }
    }
}

// Takes a spare chunk, fills it outside the lock so the reader can go on with its current chunk
// meanwhile, then queues it in m_ready.
void BzRegionReader::ProduceAhead()
{
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_spareChanged.wait(lock, [this] { return m_stop || !m_spare.empty(); });
            if (m_stop)
                return;
            chunk = std::move(m_spare.back());
            m_spare.pop_back();
        }
        Produce(chunk);
        const bool last = chunk.kind != ChunkKind::Bytes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ready.push_back(std::move(chunk));
        }
        m_readyChanged.notify_one();
        // A RegionEnd or Corrupt chunk is the last one queued; Next never asks for another after
        // taking it.
        if (last)
            return;
    }
}

bool BzRegionReader::TakeChunk()
{
    // The previous chunk goes back to the pool first, so the thread can reuse its buffer.
    ReturnChunk();
    if (m_thread.joinable()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_readyChanged.wait(lock, [this] { return !m_ready.empty(); });
        m_current = std::move(m_ready.front());
        m_ready.pop_front();
    } else {
        Produce(m_current);
    }
    m_haveCurrent = true;
    m_offset = 0;
    return m_current.kind == ChunkKind::Bytes;
}

void BzRegionReader::ReturnChunk()
{
    if (!m_haveCurrent)
        return;
    m_haveCurrent = false;
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spare.push_back(std::move(m_current));
    }
    m_spareChanged.notify_one();
}

bool BzRegionReader::Next(std::size_t max, const std::uint8_t*& data, std::size_t& length)
{
    // Past failures stay failures: the region holds nothing more after them.
    while (!m_haveCurrent || m_offset == m_current.size) {
        // A taken RegionEnd or Corrupt chunk ends the region for good; asking again would wait on
        // a thread that has already returned.
        if (m_haveCurrent && m_current.kind != ChunkKind::Bytes)
            return false;
        if (!TakeChunk())
            return false;
    }
    // Never crosses a chunk boundary: a caller asking for 1 MiB may get 512 KiB and must call
    // again.
    length = std::min(max, m_current.size - m_offset);
    data = m_current.bytes.data() + m_offset;
    m_offset += length;
    return true;
}

bool BzRegionReader::Read(std::uint8_t* out, std::size_t length)
{
    while (length > 0) {
        const std::uint8_t* data = nullptr;
        std::size_t got = 0;
        if (!Next(length, data, got))
            return false;
        std::memcpy(out, data, got);
        out += got;
        length -= got;
    }
    return true;
}

bool BzRegionReader::Finish()
{
    if (m_haveCurrent) {
        // Example: after reading every byte of a stream whose last chunk carries streamEnd, this
        // returns true at once; if reading stopped at a full 512 KiB boundary, the next chunk must
        // come back empty with streamEnd.
        if (m_current.kind != ChunkKind::Bytes || m_offset != m_current.size)
            return false;
        if (m_current.streamEnd)
            return true;
    }
    // The stream must end right here: its next chunk is empty and closes it.
    return TakeChunk() && m_current.size == 0 && m_current.streamEnd;
}

} // namespace autopatcher

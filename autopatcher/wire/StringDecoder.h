#pragma once

#include <string>

namespace RakNet {
class BitStream;
}

namespace autopatcher {

// Reads a string written by RakNet's StringCompressor (its default coder): the same bits
// consumed, the same text, the same failures. RakNet's decoder walks its Huffman tree one bit
// at a time through BitStream::ReadBit; this one looks codes up a dozen bits at a time, which
// matters when a file list carries 100,000 names.
class StringDecoder
{
public:
    // As StringCompressor::DecodeString into a buffer of `maxChars`, then read as C text: at most
    // maxChars - 1 characters, up to the first zero. False (nothing consumed beyond the length)
    // when the length cannot be read or exceeds the stream.
    static bool Decode(RakNet::BitStream& in, int maxChars, std::string& out);
    // False if the coder's codes could not be read back (RakNet's decoder serves then).
    static bool TableReady();
};

} // namespace autopatcher

/*
 * Turns calls, answers and notices into byte frames and back. A frame is a four-byte magic, then
 * little-endian fields and length-prefixed bytes; CheckMagic settles the magic and a Reader walks
 * the rest. Decoders keep no state: on kNeedMore the caller adds bytes and decodes again from the
 * start of the frame. Only kComplete sets `consumed`; after other results the output may be partly
 * filled.
 */
#include "platform/wire_protocol.h"

#include <algorithm>

namespace calldesk::wire {
namespace {

// Low byte first whatever the host's byte order: 0x0102 is written as 02 01.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads fields in order from a view whose bytes must outlive it. pos_ never passes the end, so
// size minus pos_ cannot wrap, and a read that fails leaves pos_ where it was.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Get16(uint16_t* v) {
    if (data_.size() - pos_ < 2) return false;
    *v = static_cast<uint16_t>(Byte(pos_) | (Byte(pos_ + 1) << 8));
    pos_ += 2;
    return true;
  }
  bool Get32(uint32_t* v) {
    if (data_.size() - pos_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(Byte(pos_ + i)) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool GetBytes(size_t n, std::string* out) {
    if (data_.size() - pos_ < n) return false;
    out->assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  // Goes through unsigned char so that a byte such as FFh is not sign-extended into the bits of
  // its neighbours.
  uint32_t Byte(size_t i) const { return static_cast<unsigned char>(data_[i]); }
  std::string_view data_;
  size_t pos_ = 0;
};

// A prefix of the magic is still a valid start of a frame.
DecodeStatus CheckMagic(std::string_view data, std::string_view magic = kMagic) {
  size_t n = std::min(data.size(), magic.size());
  // Compares only the bytes present: "S2" needs more, "SX" already fails, and empty input needs
  // more.
  if (data.substr(0, n) != magic.substr(0, n)) return DecodeStatus::kBadMagic;
  return n < magic.size() ? DecodeStatus::kNeedMore : DecodeStatus::kComplete;
}

}  // namespace

// The NUL is added as a counted string, since a literal starting with it would convert to an empty
// string. Id 153 gives 11 bytes.
std::string SocketName(int id) { return std::string(1, '\0') + "samapi." + std::to_string(id); }

// Does not check the sizes against kMaxBlock; a longer block makes a frame that DecodeCall
// rejects.
std::string EncodeCall(const Registers& regs, std::string_view request,
                       std::string_view buffer) {
  std::string out(kMagic);
  Put16(out, regs.ax);
  Put16(out, regs.bx);
  Put16(out, regs.cx);
  Put16(out, regs.dx);
  Put16(out, regs.bp);
  Put32(out, static_cast<uint32_t>(request.size()));
  out.append(request);
  Put32(out, static_cast<uint32_t>(buffer.size()));
  out.append(buffer);
  return out;
}

// Leaves out BP, so the fixed part is two bytes shorter than a call's.
std::string EncodeAnswer(const Registers& regs, std::string_view buffer) {
  std::string out(kMagic);
  Put16(out, regs.ax);
  Put16(out, regs.bx);
  Put16(out, regs.cx);
  Put16(out, regs.dx);
  Put32(out, static_cast<uint32_t>(buffer.size()));
  out.append(buffer);
  return out;
}

DecodeStatus DecodeCall(std::string_view data, CallFrame* frame, size_t* consumed) {
  if (DecodeStatus s = CheckMagic(data); s != DecodeStatus::kComplete) return s;
  Reader r(data.substr(kMagic.size()));
  uint32_t rlen = 0, nlen = 0;
  if (!r.Get16(&frame->regs.ax) || !r.Get16(&frame->regs.bx) || !r.Get16(&frame->regs.cx) ||
      !r.Get16(&frame->regs.dx) || !r.Get16(&frame->regs.bp) || !r.Get32(&rlen))
    return DecodeStatus::kNeedMore;
  // Checked before the block's bytes are awaited: a length of 4097 is refused at once instead of
  // making the receiver collect it.
  if (rlen > kMaxBlock) return DecodeStatus::kTooLong;
  if (!r.GetBytes(rlen, &frame->request) || !r.Get32(&nlen)) return DecodeStatus::kNeedMore;
  if (nlen > kMaxBlock) return DecodeStatus::kTooLong;
  if (!r.GetBytes(nlen, &frame->buffer)) return DecodeStatus::kNeedMore;
  *consumed = kMagic.size() + r.pos();
  return DecodeStatus::kComplete;
}

DecodeStatus DecodeAnswer(std::string_view data, AnswerFrame* frame, size_t* consumed) {
  if (DecodeStatus s = CheckMagic(data); s != DecodeStatus::kComplete) return s;
  Reader r(data.substr(kMagic.size()));
  uint32_t nlen = 0;
  // BP is not in the frame, so frame->regs.bp keeps the value it had.
  if (!r.Get16(&frame->regs.ax) || !r.Get16(&frame->regs.bx) || !r.Get16(&frame->regs.cx) ||
      !r.Get16(&frame->regs.dx) || !r.Get32(&nlen))
    return DecodeStatus::kNeedMore;
  if (nlen > kMaxBlock) return DecodeStatus::kTooLong;
  if (!r.GetBytes(nlen, &frame->buffer)) return DecodeStatus::kNeedMore;
  *consumed = kMagic.size() + r.pos();
  return DecodeStatus::kComplete;
}

std::string EncodeNotice(std::string_view text) {
  // The cut also guarantees that the size fits the 16-bit length field.
  text = text.substr(0, kMaxNotice);
  std::string out(kNoticeMagic);
  Put16(out, static_cast<uint16_t>(text.size()));
  out.append(text);
  return out;
}

DecodeStatus DecodeNotice(std::string_view data, std::string* text, size_t* consumed) {
  if (DecodeStatus s = CheckMagic(data, kNoticeMagic); s != DecodeStatus::kComplete) return s;
  Reader r(data.substr(kNoticeMagic.size()));
  uint16_t len = 0;
  if (!r.Get16(&len)) return DecodeStatus::kNeedMore;
  // The limit here is kMaxNotice, not kMaxBlock: a length of 513 is refused.
  if (len > kMaxNotice) return DecodeStatus::kTooLong;
  if (!r.GetBytes(len, text)) return DecodeStatus::kNeedMore;
  *consumed = kNoticeMagic.size() + r.pos();
  return DecodeStatus::kComplete;
}

}  // namespace calldesk::wire

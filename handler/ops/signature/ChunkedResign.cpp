/*
 * Runs one pass over a data file to check its old detached signature, make a new one and write a
 * copy. The verify stream is opened first, then the sign stream, then the data file and the staged
 * copy; each slice read goes through one buffer to all three before the next. The verification is
 * finished before the signature, so an old signature that fails ends the step with no new one.
 * Early returns rely on destructors to end open streams, and failures after the copy's creation
 * discard it; publishing it is left to the caller.
 */
#include "handler/ops/signature/ChunkedResign.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "handler/common/protocol/RecordText.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "handler/ops/signature/SignatureTexts.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// An open stream, finished into a scratch block when it is left open: after a failure of
// the other stream or of the files. A stream whose own call failed was freed by the library.
class OpenStream {
  public:
    // The two parameter structs have different types, so the pointer is kept untyped and verifying
    // says which one Close casts it to. The parameters are only pointed to and must outlive the
    // object; here they belong to the job.
    OpenStream(QCERT_CTX context, bool verifying, const void* params)
        : context_(context), verifying_(verifying), params_(params) {}
    ~OpenStream() { Close(); }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;

    QCERT_STREAM* Handle() { return &handle_; }
    // The stream is ended by its own final call, whose output and verification result are freed
    // unread and whose return code is ignored. A null handle means there is nothing to end, so a
    // second call, such as the destructor's, does nothing.
    void Close() {
        if (handle_ == nullptr) {
            return;
        }
        ::MemoryBlock scratch{};
        if (verifying_) {
            VerifyResult ignored{};
            QCERT_StrVerifyFinalMem(context_, static_cast<const VerifyParams*>(params_), &handle_,
                                    &scratch, &ignored);
            QCERT_FreeVerifyResult(context_, &ignored);
        } else {
            QCERT_StrSignFinalMem(context_, static_cast<const SignParams*>(params_), &handle_,
                                  &scratch);
        }
        QCERT_FreeMem(context_, scratch.Data);
        handle_ = nullptr;
    }

  private:
    QCERT_CTX context_;
    bool verifying_;
    const void* params_;
    QCERT_STREAM handle_ = nullptr;
};

}  // namespace

std::optional<StepFailure> ResignInChunks(const ChunkedResignJob& job, HeapBlock& signatureBlock,
                                          platform::OutputFile& copy, LibraryBlock& newSignature,
                                          OwnedVerifyResult& result) {
    const std::string signatureSize = FileSizeText(job.signature->temporary);
    const std::string dataSize = FileSizeText(job.data->temporary);
    const std::string verifyArgs[] = {job.verifyProfile, Quoted(job.signature->input),
                                      signatureSize, Quoted(job.data->input), dataSize};
    const auto verifyText = [&](SignatureText id) {
        return job.prefix + FillPlaceholders(Text(id), {verifyArgs[0], verifyArgs[1], verifyArgs[2],
                                                        verifyArgs[3], verifyArgs[4]});
    };
    const auto signText = [&](SignatureText id) {
        return job.prefix + FillPlaceholders(Text(id), {job.signProfile, Quoted(job.data->input),
                                                        dataSize, Quoted(job.newSignature), "0"});
    };
    const auto libraryFailure = [](uint32_t rc, std::string detail, QCERT_CTX context) {
        return StepFailure{rc, {}, std::move(detail), FormatCryptoErrorStack(context)};
    };

    // Opened first, so a signature the library cannot take ends the step before the data is
    // touched. Being declared before sign, it is also closed after it.
    OpenStream verify(job.verifyContext, true, &job.verifyParams);
    {
        const ::MemoryBlock signature = LibraryView(signatureBlock);
        const uint32_t rc = QCERT_StrVerifyInitMem(job.verifyContext, &job.verifyParams, &signature,
                                                   verify.Handle());
        // The old signature's memory goes back before rc is looked at, so it is released on
        // failure as well. The view made from it must not be used past this point.
        signatureBlock.Reset();
        if (rc != 0) {
            return libraryFailure(rc, verifyText(SignatureText::InitVerifyDetachedStream),
                                  job.verifyContext);
        }
    }
    OpenStream sign(job.signContext, false, &job.signParams);
    {
        const ::MemoryBlock none{};
        if (const uint32_t rc =
                QCERT_StrSignInitMem(job.signContext, &job.signParams, &none, sign.Handle())) {
            return libraryFailure(rc, signText(SignatureText::InitSignDetachedStream),
                                  job.signContext);
        }
    }

    platform::UniqueFd input;
    struct stat st {};
    uint32_t rc = platform::OpenRegularFile(job.data->temporary, false, input);
    // The length comes from the open descriptor, not from the path, so it is that of the very file
    // read below. errno is turned into a code only when the open itself worked.
    if (rc == 0 && ::fstat(input.Get(), &st) != 0) {
        rc = platform::WindowsCodeFromErrno(errno);
    }
    if (rc != 0) {
        return StepFailure{rc,
                           {},
                           job.prefix + FillPlaceholders(Msg(MessageId::OpenFileWithSize),
                                                         {Quoted(job.data->temporary), dataSize}),
                           {}};
    }
    // The copy is written from the slices read for the signature (the data is read once), a
    // file of the handler's own and never a second name of the input, staged under a hidden
    // name to appear together with the new signature.
    if (const uint32_t created = copy.Create(job.dataCopy, true)) {
        return StepFailure{
            created,
            {},
            job.prefix + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.dataCopy)}),
            {}};
    }

    // Every slice goes to both streams and into the copy before the next is read.
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // For use from the creation of the copy on; the returns above have no staged file to drop.
    const auto fail = [&](StepFailure failure) {
        copy.Discard();
        return std::optional<StepFailure>(std::move(failure));
    };
    HeapBlock buffer;
    // The smallest of chunk size, slice size and file length. With the default chunk of 100000000
    // and a file of 2500000 bytes the slice is 1048576, and the loop reads 1048576, 1048576 and
    // 402848. An empty file gives 0: no buffer, no round of the loop, and the streams are finished
    // over no bytes.
    const size_t slice = static_cast<size_t>(
        std::min<uint64_t>(std::min<uint64_t>(job.chunkSize, kResignSliceSize), length));
    if (length > 0 && !buffer.Allocate(slice)) {
        return fail({kErrorNotEnoughMemory, {}, job.prefix + Msg(MessageId::MemoryAllocation), {}});
    }
    for (uint64_t done = 0; done < length;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(slice, length - done));
        size_t got = 0;
        rc = platform::ReadAll(input.Get(), buffer.Data(), size, &got);
        if (rc == 0 && got != size) {
            rc = kBadWholeFileSize;  // the file ended before the length it had when opened
        }
        if (rc != 0) {
            return fail({rc,
                         {},
                         job.prefix + FillPlaceholders(Msg(MessageId::ReadFileWithSize),
                                                       {Quoted(job.data->temporary), dataSize}),
                         {}});
        }
        ::MemoryBlock block{};
        // Fits 32 bits, since a slice is at most kResignSliceSize.
        block.Length = static_cast<uint32_t>(size);
        block.Data = buffer.Data();
        // The verification, the signature and the copy take the same bytes from the same buffer,
        // so what is copied is exactly what was checked and signed.
        if (const uint32_t updated = QCERT_StrVerifyUpdateMem(job.verifyContext, &job.verifyParams,
                                                              verify.Handle(), &block)) {
            return fail(libraryFailure(
                updated, verifyText(SignatureText::UpdateVerifyDetachedStream), job.verifyContext));
        }
        if (const uint32_t updated =
                QCERT_StrSignUpdateMem(job.signContext, &job.signParams, sign.Handle(), &block)) {
            return fail(libraryFailure(updated, signText(SignatureText::UpdateSignDetachedStream),
                                       job.signContext));
        }
        if (const uint32_t written = copy.Write(block.Data, block.Length)) {
            return fail({written,
                         {},
                         job.prefix + FillPlaceholders(Text(SignatureText::WriteIntoFile),
                                                       {Quoted(job.dataCopy), "0"}),
                         {}});
        }
        done += size;
    }
    input.Reset();
    buffer.Reset();

    {
        // The final call is handed an output block, but a detached verification has no content to
        // keep, so the block goes with this scope. What counts is left in result.
        LibraryBlock scratch(job.verifyContext);
        if (const uint32_t finished =
                QCERT_StrVerifyFinalMem(job.verifyContext, &job.verifyParams, verify.Handle(),
                                        scratch.Out(), result.Out())) {
            return fail(libraryFailure(
                finished, verifyText(SignatureText::FinalVerifyDetachedStream), job.verifyContext));
        }
    }
    if (const uint32_t finished = QCERT_StrSignFinalMem(job.signContext, &job.signParams,
                                                        sign.Handle(), newSignature.Out())) {
        return fail(libraryFailure(finished, signText(SignatureText::FinalSignDetachedStream),
                                   job.signContext));
    }
    // The copy is still staged and the signers are not yet judged: the caller either publishes the
    // copy or discards it.
    return std::nullopt;
}

}  // namespace daskel::handler

/*
 * Publishes a scanned directory, or an already hashed file list, into the file table inside one
 * transaction. PublishFiles checks names, sizes, encoding and the schema variant, records the
 * session user, then runs Transaction between BEGIN and COMMIT; it rolls back on failure or when
 * nothing changed. Transaction locks and bumps the application's counter and diffs each name's
 * newest row against the new files. RefreshPatches then rewrites the patches of older rows in
 * three phases: plan, make in parallel, store. InsertRows finally streams the deletion and file
 * rows through binary COPY. m_variant and m_user, set in PublishFiles, steer the SQL of every
 * later step, and old contents and patches pass through a temporary WorkDir.
 */
#include "autopatcher/postgres/PgPublisher.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <filesystem>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/diff/PatchMaker.h"
#include "autopatcher/repository/VersionDiff.h"
#include "autopatcher/support/UniqueFd.h"
#include "autopatcher/support/WorkerPool.h"
#include "autopatcher/wire/AutopatcherMessages.h"
#include "autopatcher/wire/StreamHasher.h"

namespace fs = std::filesystem;

namespace autopatcher {

namespace {

// Contents travel to the database and back in pieces of this size, never whole in memory.
constexpr std::uint32_t kPieceBytes = 16u << 20;

// COPY's binary format: a signature and two zero words, then per row the field count and per
// field its length (-1: NULL) and bytes, then -1 as the field count.
const std::string kCopyHeader("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);

// Writes the low `bytes` bytes of value big-endian, most significant first; higher bits are
// dropped. For example, Be(258, 2) fills index 1 with 0x02, shifts to 1, then fills index 0 with
// 0x01.
std::string Be(std::uint64_t value, int bytes)
{
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}

// One COPY field: a 4-byte length, then the bytes themselves. A 5-byte name becomes 00 00 00 05
// followed by the name.
std::string Field(const std::string& bytes)
{
    return Be(bytes.size(), 4) + bytes;
}

// A length of -1 (all four bytes 0xff) marks SQL NULL, and no bytes follow it.
std::string NullField()
{
    return Be(0xffffffffu, 4);
}

// A folder for exported old contents and made patches, removed with everything in it.
class WorkDir
{
public:
    WorkDir()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must live in a writable
        // string; on failure m_path stays empty, which Transaction checks.
        std::string pattern = (fs::temp_directory_path() / "autopatch-publish-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~WorkDir()
    {
        // The error_code overload keeps the destructor from throwing, and an empty path (mkdtemp
        // failed) is skipped.
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    // Not copyable, so a single owner removes the folder.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

platform::Result<PublishResult> PgPublisher::Publish(const std::string& app, const std::string& dir)
{
    // No date is passed, so InsertRows leaves modificationdate out and the column's default (the
    // database clock) dates the rows.
    auto scanned = TreeScan::Walk(dir);
    if (!scanned)
        return scanned.Failure();
    return PublishFiles(app, scanned.Value(), std::nullopt);
}

platform::Result<PublishResult> PgPublisher::PublishFiles(const std::string& app,
                                                          const std::vector<ScannedFile>& files,
                                                          std::optional<double> date)
{
    // Name and size checks run before any query, so a refused publication touches nothing.
    if (auto named = Repository::ValidApplicationName(app); !named)
        return named.Failure();
    for (const ScannedFile& f : files)
        if (f.record.size > kMaxContentBytes)
            return platform::Fail(f.path + " has " + std::to_string(f.record.size) +
                                  " bytes; the database stores files of at most 1 GB (1000000000 bytes): "
                                  "publish such an application to a file repository");
    // m_variant decides whether later steps use the content or the pathtocontent column, so it is
    // read afresh on every publication.
    if (auto encoding = PgSchema::CheckEncoding(m_db); !encoding)
        return encoding.Failure();
    auto variant = PgSchema::Detect(m_db);
    if (!variant)
        return variant.Failure();
    m_variant = variant.Value();
    auto user = m_db.Query("SELECT current_user::text");
    if (!user)
        return user.Failure();
    // m_user fills the username of a newly added application and of every inserted row.
    m_user = std::string(user.Value().Bytes(0, 0));

    if (auto begun = m_db.Execute("BEGIN"); !begun)
        return begun.Failure();
    auto published = Transaction(app, files, date);
    // The rollback's own result is ignored so the first error is the one returned.
    if (!published) {
        (void)m_db.Execute("ROLLBACK");
        return published;
    }
    // Rolling back also undoes LockApplication's counter increment, so the counter keeps its old
    // value.
    if (published.Value().unchanged) {
        // Nothing to add: the change-set number is given back.
        if (auto rolledBack = m_db.Execute("ROLLBACK"); !rolledBack)
            return rolledBack.Failure();
        return published;
    }
    if (auto committed = m_db.Execute("COMMIT"); !committed)
        return committed.Failure();
    return published;
}

platform::Result<PublishResult> PgPublisher::Transaction(const std::string& app,
                                                         const std::vector<ScannedFile>& files,
                                                         std::optional<double> date)
{
    // The counter goes up here, and the lock holds it until commit or rollback.
    auto locked = LockApplication(app);
    if (!locked)
        return locked.Failure();
    const Application application = locked.Value();
    auto current = CurrentFiles(application.id);
    if (!current)
        return current.Failure();
    std::vector<FileRecord> next;
    for (const ScannedFile& f : files)
        next.push_back(f.record);
    const VersionDiff diff = VersionDiff::Between(current.Value(), next);

    PublishResult result;
    result.files = files.size();
    result.version = application.changeSet + 1;
    // An empty diff is still committed when the counter was 0, so a new application with no files
    // ends at counter 1.
    if (diff.Empty() && application.changeSet > 0) {
        result.unchanged = true;
        result.version = application.changeSet;
        return result;
    }
    // The lower_bound relies on files being sorted by name in byte order, the order CurrentFiles
    // sorts into, and on every changed name being among them.
    std::vector<const ScannedFile*> changed;
    for (const FileRecord& c : diff.Changed())
        changed.push_back(&*std::lower_bound(
            files.begin(), files.end(), c.name,
            [](const ScannedFile& f, const std::string& name) { return f.record.name < name; }));
    result.changed = changed.size();
    result.deleted = diff.Deleted().size();

    // The folder lives until Transaction returns, so exported old contents and patches are removed
    // on success and on every failure path.
    WorkDir work;
    if (work.Path().empty())
        return platform::Fail("cannot make a temporary folder");
    // Patches are planned before the new rows exist, so the rows PlanPatches selects are only the
    // older versions of each name.
    auto patches = RefreshPatches(application.id, changed, work.Path());
    if (!patches)
        return patches.Failure();
    result.patches = patches.Value();
    if (auto inserted = InsertRows(application, diff.Deleted(), changed, date); !inserted)
        return inserted.Failure();
    return result;
}

platform::Result<PgPublisher::Application> PgPublisher::LockApplication(const std::string& app)
{
    // ON CONFLICT DO NOTHING makes this a no-op for a known application. A first publication
    // creates the row with changesetid 0, and either way the UPDATE below then finds it.
    if (auto added = m_db.Execute("INSERT INTO applications (applicationname, username) VALUES ($1::text, "
                                  "$2::text) ON CONFLICT (applicationname) DO NOTHING",
                                  {PgParam::Text(app), PgParam::Text(m_user)});
        !added)
        return added.Failure();
    // The row stays locked until the commit: a second publisher waits here.
    auto row = m_db.Query("UPDATE applications SET changesetid = changesetid + 1 WHERE applicationname = "
                          "$1::text RETURNING applicationid, changesetid - 1",
                          {PgParam::Text(app)});
    // RETURNING reads the updated row, so changesetid - 1 is the value before this increment. A
    // counter at 4 becomes 5, changeSet is 4, Transaction reports version 5, and InsertRows writes
    // 4 into each new row.
    if (!row)
        return row.Failure();
    if (row.Value().Rows() != 1)
        return platform::Fail("unknown application: " + app);
    return Application{row.Value().Int32(0, 0), row.Value().Int32(0, 1)};
}

platform::Result<std::vector<FileRecord>> PgPublisher::CurrentFiles(std::int32_t appId)
{
    // DISTINCT ON with fileid DESC keeps one row per name, the one with the highest fileid, which
    // is that name's newest row.
    auto rows = m_db.Query("SELECT DISTINCT ON (filename) filename, createfile, contenthash, filelength FROM "
                           "fileversionhistory WHERE applicationid = $1::int4 ORDER BY filename, fileid DESC",
                           {PgParam::Int32(appId)});
    if (!rows)
        return rows.Failure();
    const PgResult& r = rows.Value();
    std::vector<FileRecord> out;
    for (int i = 0; i < r.Rows(); ++i) {
        // A deletion row, or a row without hash or length, leaves its name out of the current set.
        if (!r.Bool(i, 1) || r.IsNull(i, 2) || r.IsNull(i, 3))
            continue;
        FileRecord f;
        f.name = std::string(r.Bytes(i, 0));
        const std::string_view hash = r.Bytes(i, 2);
        // A hash that does not decode counts as 0.
        f.hash = HashFromWire(ByteView(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()))
                     .value_or(0);
        f.size = static_cast<std::uint32_t>(r.Int32(i, 3));
        out.push_back(std::move(f));
    }
    // Byte order, whatever the database's collation.
    std::sort(out.begin(), out.end(),
              [](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
    return out;
}

platform::Status PgPublisher::ExportContent(const OldRow& row, const std::string& path)
{
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.IsOpen())
        return UniqueFd::Errno("cannot write " + path);
    // Reads pieces at 1-based substring positions: the second piece asks FROM 16777217 for 16 MiB.
    // A zero size leaves an empty file. Offsets stay within int4 because sizes are capped at
    // kMaxContentBytes.
    for (std::uint64_t offset = 0; offset < row.record.size; offset += kPieceBytes) {
        auto piece =
            m_db.Query("SELECT substring(content FROM $2::int4 FOR $3::int4) FROM fileversionhistory "
                       "WHERE fileid = $1::int4",
                       {PgParam::Int32(row.fileId), PgParam::Int32(static_cast<std::int32_t>(offset + 1)),
                        PgParam::Int32(static_cast<std::int32_t>(kPieceBytes))});
        if (!piece)
            return piece.Failure();
        // A missing row or a NULL content stops the export rather than leaving a short old file.
        if (piece.Value().Rows() != 1 || piece.Value().IsNull(0, 0))
            return platform::Fail("the content of row " + std::to_string(row.fileId) + " is missing");
        const std::string_view bytes = piece.Value().Bytes(0, 0);
        if (!UniqueFd::WriteAll(out.Get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            return UniqueFd::Errno("cannot write " + path);
    }
    return {};
}

platform::Result<std::size_t> PgPublisher::RefreshPatches(std::int32_t appId,
                                                          const std::vector<const ScannedFile*>& changed,
                                                          const std::string& workDir)
{
    // The plan and store phases use m_db one query at a time. MakePatches is static and uses no
    // connection, which lets it run on worker threads in between.
    std::vector<PatchJob> jobs;
    for (const ScannedFile* now : changed)
        if (auto planned = PlanPatches(appId, *now, workDir, jobs); !planned)
            return planned.Failure();
    if (auto made = MakePatches(jobs); !made)
        return made.Failure();
    return StorePatches(jobs);
}

// Every older file row of the changed name, each distinct old content (hash and size) made a
// patch from once: one job per content, holding every row that has it.
platform::Status PgPublisher::PlanPatches(std::int32_t appId, const ScannedFile& now,
                                          const std::string& workDir, std::vector<PatchJob>& jobs)
{
    // A NULL stands in for the path column in the content variant, so both variants select four
    // columns.
    const std::string column = m_variant == PgVariant::Content ? "NULL::text" : "pathtocontent";
    auto rows =
        m_db.Query("SELECT fileid, contenthash, filelength, " + column +
                       " FROM fileversionhistory WHERE applicationid = $1::int4 AND filename = $2::text "
                       "AND createfile ORDER BY fileid",
                   {PgParam::Int32(appId), PgParam::Text(now.record.name)});
    if (!rows)
        return rows.Failure();
    const PgResult& r = rows.Value();
    // Keyed by the raw hash bytes and the length; each value is an index into jobs, which stays
    // valid as the vector grows and spans every changed name.
    std::map<std::pair<std::string, std::int32_t>, std::size_t> byContent;
    for (int i = 0; i < r.Rows(); ++i) {
        OldRow row;
        row.fileId = r.Int32(i, 0);
        row.record.size = static_cast<std::uint32_t>(r.Int32(i, 2));
        const auto key = std::make_pair(std::string(r.Bytes(i, 1)), r.Int32(i, 2));
        auto known = byContent.find(key);
        if (known != byContent.end()) {
            // A later row with the same content only joins the existing job, so that content is
            // exported and patched once.
            jobs[known->second].rows.push_back(row.fileId);
            continue;
        }
        PatchJob job;
        job.now = &now;
        job.oldSize = row.record.size;
        job.rows.push_back(row.fileId);
        // Numbering by jobs.size() keeps the file names distinct across all names in one work
        // folder.
        job.patchPath = workDir + "/patch" + std::to_string(jobs.size());
        if (m_variant == PgVariant::Content) {
            job.oldPath = workDir + "/old" + std::to_string(jobs.size());
            // Exporting only when a patch may be tried saves the read. An unexported old file is
            // absent, so MakePatches' stat fails and that job gets no patch.
            if (PatchMaker::WorthTrying(job.oldSize, now.path, now.record.size))
                if (auto exported = ExportContent(row, job.oldPath); !exported)
                    return exported;
        } else {
            // A path written by RakNet's publisher, as it stands (relative to where we run).
            job.oldPath = std::string(r.Bytes(i, 3));
        }
        byContent[key] = jobs.size();
        jobs.push_back(std::move(job));
    }
    return {};
}

// Makes the patches side by side; `made` tells which were worth keeping.
platform::Status PgPublisher::MakePatches(std::vector<PatchJob>& jobs)
{
    // Each task reads and writes only jobs[i], so the jobs need no lock.
    return WorkerPool::ForEach(jobs.size(), [&](std::size_t i) -> platform::Status {
        PatchJob& job = jobs[i];
        struct stat st
        {
        };
        // An old content that is gone (a path variant's tree removed) gets no patch; its client
        // then receives the whole file instead of a patch to some other version.
        if (::stat(job.oldPath.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != job.oldSize ||
            !PatchMaker::WorthTrying(job.oldSize, job.now->path, job.now->record.size))
            return {};
        UniqueFd out(::open(job.patchPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.IsOpen())
            return UniqueFd::Errno("cannot write " + job.patchPath);
        if (auto written = PatchMaker::Write(job.oldPath, job.now->path, out.Get(),
                                             std::filesystem::path(job.patchPath).parent_path().string());
            !written)
            return platform::Fail("cannot build a patch for " + job.now->record.name + ": " +
                                  written.Message());
        // A patch that saves nothing is not kept; the whole file goes out instead.
        job.made = ::fstat(out.Get(), &st) == 0 &&
                   static_cast<std::uint64_t>(st.st_size) + kHashBytes < job.now->record.size;
        return {};
    });
}

// Puts each job's patch on all its rows; the number of patches stored.
platform::Result<std::size_t> PgPublisher::StorePatches(const std::vector<PatchJob>& jobs)
{
    // The count is of patches, not rows: a job with three rows adds one.
    std::size_t stored = 0;
    for (const PatchJob& job : jobs) {
        PgParam patch = PgParam::Null();
        if (job.made) {
            // A kept patch is read whole into memory and bound once for all of the job's rows.
            auto bytes = UniqueFd::ReadWhole(job.patchPath);
            if (!bytes)
                return bytes.Failure();
            patch = PgParam{std::string(bytes.Value().begin(), bytes.Value().end()), false};
            ++stored;
        }
        // Without a patch the row's old one goes too: it leads to a version no longer served.
        const PgParam algorithm = job.made ? PgParam::Int32(0) : PgParam::Null();
        // Rows that share content get identical patch and patchalgorithm values, NULL for both
        // when no patch was kept.
        for (std::int32_t row : job.rows)
            if (auto updated =
                    m_db.Execute("UPDATE fileversionhistory SET patch = $2::bytea, patchalgorithm = "
                                 "$3::int4 WHERE fileid = $1::int4",
                                 {PgParam::Int32(row), patch, algorithm});
                !updated)
                return updated.Failure();
    }
    return stored;
}

platform::Status PgPublisher::InsertRows(const Application& app, const std::vector<std::string>& deleted,
                                         const std::vector<const ScannedFile*>& changed,
                                         std::optional<double> date)
{
    // The column order must match the field order written below: id, name, length, content or
    // path, hash, createfile, change set, user, then the optional date.
    const std::string content = m_variant == PgVariant::Content ? "content" : "pathtocontent";
    std::string columns = "applicationid, filename, filelength, " + content +
                          ", contenthash, createfile, changesetid, username";
    if (date)
        columns += ", modificationdate";
    // No COPY is open when this fails, so the failure returns without abort.
    if (auto started = m_db.CopyStart("COPY fileversionhistory (" + columns + ") FROM STDIN (FORMAT binary)");
        !started)
        return started;
    // Ending the COPY with a message makes the server reject every row sent so far; PublishFiles
    // then rolls back the transaction.
    auto abort = [&](platform::Error why) -> platform::Status {
        (void)m_db.CopyEnd("the publisher stopped: " + why.message);
        return why;
    };
    // Each row opens with a 2-byte field count, 9 when a date column was listed and 8 otherwise.
    const std::string fieldCount = Be(date ? 9 : 8, 2);
    const std::string common = Field(Be(static_cast<std::uint32_t>(app.id), 4));
    // The date goes out as the 8 raw bits of the double, big-endian, which is float8's binary
    // form.
    const std::string tail = Field(Be(static_cast<std::uint32_t>(app.changeSet), 4)) + Field(m_user) +
                             (date ? Field(Be(std::bit_cast<std::uint64_t>(*date), 8)) : std::string());
    std::string buffer = kCopyHeader;
    for (const std::string& name : deleted) {
        // A deletion row has the name, NULL length, NULL content or path, NULL hash, and
        // createfile false (one zero byte). The table's CHECK allows these NULLs only when
        // createfile is false.
        buffer += fieldCount + common + Field(name) + NullField() + NullField() + NullField() +
                  Field(std::string(1, '\0')) + tail;
    }
    // One piece buffer is reused for every file.
    std::vector<std::uint8_t> piece(kPieceBytes);
    for (const ScannedFile* f : changed) {
        const Bytes hash = HashToWire(f->record.hash);
        buffer += fieldCount + common + Field(f->record.name) + Field(Be(f->record.size, 4));
        // The path variant stores an absolute path, so readers do not depend on the directory this
        // process ran in.
        if (m_variant == PgVariant::Path) {
            std::error_code ec;
            buffer += Field(fs::absolute(f->path, ec).string()) +
                      Field(std::string(hash.begin(), hash.end())) + Field(std::string(1, '\1')) + tail;
            continue;
        }
        // The content streams from the file, hashed again on the way: what is stored is what
        // the row's hash names.
        buffer += Be(f->record.size, 4);
        if (auto sent = m_db.CopyPut(buffer.data(), buffer.size()); !sent)
            return abort(sent.Failure());
        buffer.clear();
        UniqueFd in(::open(f->path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.IsOpen())
            return abort(UniqueFd::Errno("cannot read " + f->path));
        StreamHasher hasher(static_cast<std::uint32_t>(f->record.size));
        std::uint64_t total = 0;
        for (;;) {
            std::size_t got = 0;
            if (!UniqueFd::ReadFull(in.Get(), piece.data(), piece.size(), got))
                return abort(UniqueFd::Errno("cannot read " + f->path));
            // Reading stops at end of file or before a piece that would pass the recorded size,
            // since the field's length is already sent. A file recorded at 20 MiB that grew to 40
            // MiB stops after 16 MiB, and the size check below fails.
            if (got == 0 || total + got > f->record.size)
                break;
            total += got;
            hasher.Update(piece.data(), got);
            if (auto sent = m_db.CopyPut(piece.data(), got); !sent)
                return abort(sent.Failure());
        }
        // An empty file skips the hash comparison; only its length is checked.
        if (total != f->record.size || (total > 0 && hasher.Final() != f->record.hash))
            return abort(platform::Fail(f->path + " changed while it was published"));
        buffer += Field(std::string(hash.begin(), hash.end())) + Field(std::string(1, '\1')) + tail;
    }
    // A field count of -1 ends the binary COPY data.
    buffer += Be(0xffff, 2);
    if (auto sent = m_db.CopyPut(buffer.data(), buffer.size()); !sent)
        return abort(sent.Failure());
    // CopyEnd without a message completes the COPY, so the rows join the open transaction.
    return m_db.CopyEnd();
}

} // namespace autopatcher

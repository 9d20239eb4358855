// The message log and station table that the maintenance benchmarks build in the engine and
// in SQLite alike: a message a minute from 40 stations with texts of 80 to 700 bytes (every
// 97th a gale warning), the oldest half deleted; stations with a 90-byte IDTEXT.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "classlib/DB.h"
#include "classlib/DBFields.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQTable.h"

namespace benchkit {

// Days since 1899-12-30 of the Minute-th message.
inline double LogDays(int64_t Minute) { return 46000.0 + static_cast<double>(Minute) / 1440.0; }

// One log message as both fills store it: the station name and the whole text from ZCZC to NNNN.
struct LogMessage {
    std::string Station, Text;
};

// The Minute-th message, made the same way on every call so the engine and SQLite logs hold
// identical rows. The station is "STATION " plus Minute % 40. The body runs to 80 + Minute * 7919
// % 620 bytes, which is always 80 to 699. For Minute 1, 7919 % 620 is 479, giving 559 bytes.
inline LogMessage LogMessageOf(int64_t Minute) {
    LogMessage m{"STATION " + std::to_string(Minute % 40), "ZCZC " + std::to_string(Minute) + "\n"};
    // The header "ZCZC <Minute>\n" is at most 25 bytes for any non-negative int64, so the padding
    // loop below always runs.
    const size_t size = 80 + static_cast<size_t>(Minute * 7919 % 620);
    while (m.Text.size() < size) m.Text += static_cast<char>('A' + (m.Text.size() + static_cast<size_t>(Minute)) % 26);
    // Minute 0 counts too, so the gale text is on minutes 0, 97, 194 and so on. It and the NNNN
    // trailer come after the padding, so the full text is size + 5 bytes, or size + 18 with the
    // gale text.
    if (Minute % 97 == 0) m.Text += " GALE WARNING";
    m.Text += "\nNNNN";
    return m;
}

// Prefix followed by I; a station's IDTEXT is 90 filler bytes and its number.
inline std::string Numbered(const char* Prefix, int I) { return std::string(Prefix) + std::to_string(I); }
inline std::string IdText(int I) { return Numbered(std::string(90, 'x').c_str(), I); }

// Appends a field definition to T before CreateTable. Size is left 0 for types without a length
// and matters for aftVarChar. The definition is returned so a caller can set more of it.
inline orq::TORQAdvFieldDef* AddAdv(orq::TORQTable& T, const std::string& Name, uint8_t Type, int32_t Size = 0) {
    orq::TORQAdvFieldDef* d = T.AdvFieldDefs().Add();
    d->Name = Name;
    d->DataType = Type;
    d->Size = Size;
    return d;
}

// Appends an index definition. Fields names the columns joined by ';', as in
// "NAVAREA;UTCRECEIVED".
inline void AddAdvIndex(orq::TORQTable& T, const std::string& Name, const std::string& Fields,
                        classlib::TIndexOptions Options) {
    orq::TORQAdvIndexDef* d = T.AdvIndexDefs().Add();
    d->Name = Name;
    d->Fields = Fields;
    d->Options = Options;
}

// Runs one or more ';'-separated statements. On any failure it prints the SQL and SQLite's message
// and aborts, so callers never check a result.
inline void ExecSqlite(sqlite3* Db, const char* Sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", Sql, error);
        std::abort();
    }
}

// NAVTEXLOG in the open database Db (alias "ORQDB"): Rows messages posted in transactions of
// Batch, then the oldest half deleted in transactions of Batch.
inline void FillEngineHalfDeletedLog(orq::TORQDatabase& Db, int64_t Rows, int Batch) {
    {
        // This table object only creates NAVTEXLOG. It goes at the end of the block, before the
        // table is opened for writing.
        orq::TORQTable t;
        t.SetDatabaseName("ORQDB");
        t.SetTableName("NAVTEXLOG");
        AddAdv(t, "UTCRECEIVED", orq::aftDateTime);
        AddAdv(t, "FREQ", orq::aftInteger);
        AddAdv(t, "STATION", orq::aftVarChar, 75);
        AddAdv(t, "MSGTEXT", orq::aftMemo);
        // Unique holds because LogDays gives each minute a distinct time.
        AddAdvIndex(t, "IDX_DT", "UTCRECEIVED", classlib::ixPrimary | classlib::ixUnique);
        AddAdvIndex(t, "IDX_ST", "STATION", 0);
        t.CreateTable();
    }
    orq::TORQTable log;
    log.SetDatabaseName("ORQDB");
    log.SetTableName("NAVTEXLOG");
    // Opened on IDX_DT, so First below lands on the oldest message and the deletions go from
    // there.
    log.SetIndexName("IDX_DT");
    log.Open();
    for (int64_t i = 0; i < Rows; ++i) {
        if (i % Batch == 0) Db.StartTransaction();
        const LogMessage m = LogMessageOf(i);
        log.Append();
        // Fields are addressed by position, in the order the AddAdv calls defined them.
        log.Fields()[0]->SetAsDateTime(LogDays(i));
        // Even minutes on 518, odd ones on 490.
        log.Fields()[1]->SetAsInteger(i % 2 == 0 ? 518 : 490);
        log.Fields()[2]->SetAsString(m.Station);
        log.Fields()[3]->SetAsString(m.Text);
        log.Post();
        if (i % Batch == Batch - 1) Db.Commit(false);
    }
    log.First();
    for (int64_t i = 0; i < Rows / 2; ++i) {
        if (i % Batch == 0) Db.StartTransaction();
        log.Delete();
        // The extra test commits the last, partial batch. With Rows 10 and Batch 4, the five
        // deletions start transactions at 0 and 4 and commit at 3 and 4.
        if (i % Batch == Batch - 1 || i == Rows / 2 - 1) Db.Commit(false);
    }
    log.Close();
}

// The same log in SQLite (journal DELETE, synchronous FULL), filled in one transaction.
inline void FillSqliteHalfDeletedLog(sqlite3* Db, int64_t Rows) {
    // DELETE journal with FULL sync is the SQLite mode this log is compared in.
    ExecSqlite(Db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
    ExecSqlite(Db,
               "CREATE TABLE NAVTEXLOG (UTCRECEIVED REAL, FREQ INTEGER, STATION VARCHAR(75), MSGTEXT TEXT);"
               "CREATE UNIQUE INDEX IDX_DT ON NAVTEXLOG (UTCRECEIVED);"
               "CREATE INDEX IDX_ST ON NAVTEXLOG (STATION)");
    sqlite3_stmt* insert = nullptr;
    // Prepared once, then bound, stepped and reset for each row.
    sqlite3_prepare_v2(Db, "INSERT INTO NAVTEXLOG VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    ExecSqlite(Db, "BEGIN");
    for (int64_t i = 0; i < Rows; ++i) {
        const LogMessage m = LogMessageOf(i);
        sqlite3_bind_double(insert, 1, LogDays(i));
        sqlite3_bind_int(insert, 2, i % 2 == 0 ? 518 : 490);
        sqlite3_bind_text(insert, 3, m.Station.c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT has SQLite copy the text, since m goes out of scope each iteration. The
        // explicit length binds the whole string.
        sqlite3_bind_text(insert, 4, m.Text.c_str(), static_cast<int>(m.Text.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    ExecSqlite(Db, "COMMIT");
    sqlite3_finalize(insert);
    const std::string cut = "DELETE FROM NAVTEXLOG WHERE UTCRECEIVED < " + std::to_string(LogDays(Rows / 2) - 1e-7);
    ExecSqlite(Db, cut.c_str());
}

// The message log as the receiver creates it (the data module's NAVTEXLOG: ten fields, the
// primary date index IDX_DT and the Messages page's IDX_LETTER, IDX_AREA and IDX_FREQ,
// each with the reception time), filled with Rows messages from 40 stations over three
// years in transactions of Batch, then the oldest half deleted likewise. SQLite gets the
// same rows and indexes (FillSqliteReceiverLog).
struct ReceiverRow {
    // Days since 1899-12-30, from 46000 like LogDays, but spread over 1095 days by Rows.
    double Utc;
    int Freq, SigQual, NavArea, Dist;
    std::string Letter, Type, Number, Station, Text;
};

inline ReceiverRow ReceiverRowOf(int64_t I, int64_t Rows) {
    ReceiverRow r;
    const LogMessage m = LogMessageOf(I);
    const int s = static_cast<int>(I * 7 % 40);
    r.Utc = 46000.0 + static_cast<double>(I) * (1095.0 / static_cast<double>(Rows));
    r.Freq = s % 3 == 0 ? 490 : 518;
    r.SigQual = static_cast<int>(I % 101);
    r.Letter = std::string(1, static_cast<char>('A' + s % 26));
    r.Type = std::string(1, "ABDE"[I % 4]);
    r.Number = std::to_string(10 + I % 90);
    r.NavArea = s == 39 ? 0 : 1 + s % 21;
    r.Station = s == 39 ? "UNID" : m.Station;
    r.Dist = static_cast<int>(I % 3000);
    r.Text = m.Text;
    return r;
}

// The ten fields in the order SetReceiverRow fills them. Each secondary index ends in UTCRECEIVED,
// so within a letter, area or frequency the rows run by time.
inline void CreateEngineReceiverLog(const std::string& DbName) {
    orq::TORQTable t;
    t.SetDatabaseName(DbName);
    t.SetTableName("NAVTEXLOG");
    AddAdv(t, "UTCRECEIVED", orq::aftDateTime);
    AddAdv(t, "FREQ", orq::aftInteger);
    AddAdv(t, "SIGQUAL", orq::aftDouble);
    AddAdv(t, "IDLETTER", orq::aftVarChar, 1);
    AddAdv(t, "MSGTYPE", orq::aftVarChar, 1);
    AddAdv(t, "MSGNUMBER", orq::aftVarChar, 4);
    AddAdv(t, "NAVAREA", orq::aftSmallInt);
    AddAdv(t, "STATION", orq::aftVarChar, 75);
    AddAdv(t, "MSGTEXT", orq::aftMemo);
    AddAdv(t, "DIST", orq::aftInteger);
    AddAdvIndex(t, "IDX_DT", "UTCRECEIVED", classlib::ixPrimary | classlib::ixUnique);
    AddAdvIndex(t, "IDX_LETTER", "IDLETTER;UTCRECEIVED", 0);
    AddAdvIndex(t, "IDX_AREA", "NAVAREA;UTCRECEIVED", 0);
    AddAdvIndex(t, "IDX_FREQ", "FREQ;UTCRECEIVED", 0);
    t.CreateTable();
}

// Fills a record by field position, so T must be in Append or Edit on a table laid out as
// CreateEngineReceiverLog makes it. SigQual is set as a float to match aftDouble.
inline void SetReceiverRow(classlib::TDataSet& T, const ReceiverRow& R) {
    T.Fields()[0]->SetAsDateTime(R.Utc);
    T.Fields()[1]->SetAsInteger(R.Freq);
    T.Fields()[2]->SetAsFloat(R.SigQual);
    T.Fields()[3]->SetAsString(R.Letter);
    T.Fields()[4]->SetAsString(R.Type);
    T.Fields()[5]->SetAsString(R.Number);
    T.Fields()[6]->SetAsInteger(R.NavArea);
    T.Fields()[7]->SetAsString(R.Station);
    T.Fields()[8]->SetAsString(R.Text);
    T.Fields()[9]->SetAsInteger(R.Dist);
}

// In the open database Db (alias "ORQDB"): Rows messages, the oldest Deleted of them deleted.
inline void FillEngineReceiverLog(orq::TORQDatabase& Db, int64_t Rows, int64_t Deleted, int Batch) {
    // Creates the table in the same alias it then writes to, so NAVTEXLOG must not exist yet.
    CreateEngineReceiverLog("ORQDB");
    orq::TORQTable log;
    log.SetDatabaseName("ORQDB");
    log.SetTableName("NAVTEXLOG");
    log.SetIndexName("IDX_DT");
    log.Open();
    for (int64_t i = 0; i < Rows; ++i) {
        if (i % Batch == 0) Db.StartTransaction();
        log.Append();
        SetReceiverRow(log, ReceiverRowOf(i, Rows));
        log.Post();
        // Commits at each full batch and at the last row, so Rows that are not a multiple of Batch
        // are all kept.
        if (i % Batch == Batch - 1 || i == Rows - 1) Db.Commit(false);
    }
    log.First();
    // Deleted of 0 skips the loop, so nothing is deleted.
    for (int64_t i = 0; i < Deleted; ++i) {
        if (i % Batch == 0) Db.StartTransaction();
        log.Delete();
        // The last test commits the final partial batch of deletions.
        if (i % Batch == Batch - 1 || i == Deleted - 1) Db.Commit(false);
    }
    log.Close();
}

// The SQLite counterpart of FillEngineReceiverLog: the same columns, indexes and rows, but
// inserted in a single transaction.
inline void FillSqliteReceiverLog(sqlite3* Db, int64_t Rows, int64_t Deleted) {
    ExecSqlite(Db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
    ExecSqlite(Db,
               "CREATE TABLE NAVTEXLOG (UTCRECEIVED REAL, FREQ INTEGER, SIGQUAL REAL, IDLETTER VARCHAR(1), "
               "MSGTYPE VARCHAR(1), MSGNUMBER VARCHAR(4), NAVAREA SMALLINT, STATION VARCHAR(75), MSGTEXT TEXT, "
               "DIST INTEGER);"
               "CREATE UNIQUE INDEX IDX_DT ON NAVTEXLOG (UTCRECEIVED);"
               "CREATE INDEX IDX_LETTER ON NAVTEXLOG (IDLETTER, UTCRECEIVED);"
               "CREATE INDEX IDX_AREA ON NAVTEXLOG (NAVAREA, UTCRECEIVED);"
               "CREATE INDEX IDX_FREQ ON NAVTEXLOG (FREQ, UTCRECEIVED)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO NAVTEXLOG VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
    ExecSqlite(Db, "BEGIN");
    for (int64_t i = 0; i < Rows; ++i) {
        const ReceiverRow r = ReceiverRowOf(i, Rows);
        sqlite3_bind_double(insert, 1, r.Utc);
        sqlite3_bind_int(insert, 2, r.Freq);
        sqlite3_bind_double(insert, 3, r.SigQual);
        sqlite3_bind_text(insert, 4, r.Letter.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, r.Type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, r.Number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 7, r.NavArea);
        sqlite3_bind_text(insert, 8, r.Station.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 9, r.Text.c_str(), static_cast<int>(r.Text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 10, r.Dist);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    ExecSqlite(Db, "COMMIT");
    sqlite3_finalize(insert);
    // The limit is the time of row Deleted. ReceiverRowOf computes it exactly as it did at
    // insertion, so "<" removes rows 0 to Deleted - 1 and keeps row Deleted.
    if (Deleted > 0) {
        sqlite3_stmt* cut = nullptr;
        sqlite3_prepare_v2(Db, "DELETE FROM NAVTEXLOG WHERE UTCRECEIVED < ?", -1, &cut, nullptr);
        sqlite3_bind_double(cut, 1, ReceiverRowOf(Deleted, Rows).Utc);
        if (sqlite3_step(cut) != SQLITE_DONE) std::abort();
        sqlite3_finalize(cut);
    }
}

// The receiver's STATIONS table, created empty in database alias DbName.
inline void CreateEngineStations(const std::string& DbName) {
    // IDX_UID is unique, and FillEngineStations keeps it so with UNIQUEID "U<i>".
    orq::TORQTable t;
    t.SetDatabaseName(DbName);
    t.SetTableName("STATIONS");
    AddAdv(t, "NAVAREA", orq::aftSmallInt);
    AddAdv(t, "IDLETTER", orq::aftVarChar, 1);
    AddAdv(t, "LOCATION", orq::aftVarChar, 50);
    AddAdv(t, "IDTEXT", orq::aftVarChar, 100);
    AddAdv(t, "UNIQUEID", orq::aftVarChar, 100);
    AddAdv(t, "FREQ", orq::aftInteger);
    AddAdvIndex(t, "IDX_NAVLOC", "NAVAREA;IDLETTER;LOCATION", 0);
    AddAdvIndex(t, "IDX_UID", "UNIQUEID", classlib::ixUnique);
    t.CreateTable();
}

// Rows stations posted into STATIONS of the open database Db (alias "ORQDB") in
// transactions of Batch.
inline void FillEngineStations(orq::TORQDatabase& Db, int Rows, int Batch) {
    // Station i gets NAVAREA 1 to 16 in turn, letters A to Z in turn, "LOC<i>", the 100-byte-wide
    // IDTEXT and FREQ i. A final partial batch is committed at the last row.
    orq::TORQTable st;
    st.SetDatabaseName("ORQDB");
    st.SetTableName("STATIONS");
    st.Open();
    for (int i = 0; i < Rows; ++i) {
        if (i % Batch == 0) Db.StartTransaction();
        st.Append();
        st.Fields()[0]->SetAsInteger(i % 16 + 1);
        st.Fields()[1]->SetAsString(std::string(1, static_cast<char>('A' + i % 26)));
        st.Fields()[2]->SetAsString(Numbered("LOC", i));
        st.Fields()[3]->SetAsString(IdText(i));
        st.Fields()[4]->SetAsString(Numbered("U", i));
        st.Fields()[5]->SetAsInteger(i);
        st.Post();
        if (i % Batch == Batch - 1 || i == Rows - 1) Db.Commit(false);
    }
    st.Close();
}

}  // namespace benchkit

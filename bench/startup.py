#!/usr/bin/python3
"""Start-up benchmark: time from process start to the first healthy /api/health,
on an empty data directory and on a database holding 100,000 e-mail rows, and the
resident memory of the idle service.

    bench/startup.py [--binary build/release/velmo] [--rows 100000] [--runs 5]

The 100k-row database is generated once and kept under build/bench/. Python's
SQLite cannot load the service's search tokenizer, so the rows are written
without the full-text index and the service is asked to index them (the same
background fill that follows an upgrade); the first runs therefore measure
start-up beside that fill.
"""
import argparse
import http.client
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def healthy(port, data_dir):
    # Every route but the launch ones needs the access token the service
    # writes into its data directory at start.
    try:
        with open(os.path.join(data_dir, "access-token")) as f:
            token = f.read().strip()
    except OSError:
        return False
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
        c.request("GET", "/api/health", headers={"Cookie": "velmo_token=" + token})
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def start_once(binary, data_dir):
    port = free_port()
    env = dict(os.environ, VELMO_DATA_DIR=data_dir)
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary, "--no-browser", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not healthy(port, data_dir):
        if proc.poll() is not None:
            raise SystemExit("velmo exited during start-up")
        time.sleep(0.001)
    elapsed = time.perf_counter() - t0
    return proc, elapsed


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def make_big_db(binary, path, rows):
    if os.path.exists(os.path.join(path, "velmo.db")):
        return
    os.makedirs(path, exist_ok=True)
    proc, _ = start_once(binary, path)  # creates the schema
    proc.terminate()
    proc.wait()
    db = sqlite3.connect(os.path.join(path, "velmo.db"))
    db.execute("INSERT INTO accounts(email, imap_server) VALUES('bench@example.test', 'localhost')")
    db.execute("DROP TRIGGER IF EXISTS emails_fts_ai")
    db.execute("DROP TRIGGER IF EXISTS emails_fts_ad")
    rnd = random.Random(1)
    words = ("quarterly budget review zebra migration meeting report 季度预算 项目 会议 邮件 客户 "
             "invoice shipment deploy release security certificate").split()
    batch = []
    for i in range(rows):
        body = " ".join(rnd.choice(words) for _ in range(300))
        day = 1 + i % 28
        batch.append((1, "INBOX", i + 1, f"<{i}@bench>", f"subject {i} {rnd.choice(words)}", "Sender",
                      f"s{i % 500}@example.test", f"2024-05-{day:02d}T10:00:00+08:00",
                      f"2024-05-{day:02d}T02:00:00+00:00", body[:200], body))
        if len(batch) == 5000:
            db.executemany("INSERT INTO emails(account_id, folder, uid, message_id, subject, sender_name, "
                           "sender_email, date, date_sort, snippet, body_text) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                           batch)
            db.commit()
            batch = []
    if batch:
        db.executemany("INSERT INTO emails(account_id, folder, uid, message_id, subject, sender_name, "
                       "sender_email, date, date_sort, snippet, body_text) VALUES(?,?,?,?,?,?,?,?,?,?,?)", batch)
        db.commit()
    db.execute("CREATE TABLE IF NOT EXISTS emails_fts_fill (done_upto INTEGER NOT NULL, last_id INTEGER NOT NULL)")
    db.execute("DELETE FROM emails_fts_fill")
    db.execute("INSERT INTO emails_fts_fill SELECT 0, MAX(id) FROM emails")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def measure(binary, data_dir, runs, fresh):
    times, rss = [], []
    for _ in range(runs):
        work = data_dir
        tmp = None
        if fresh:
            tmp = tempfile.mkdtemp(prefix="velmo-bench-")
            work = tmp
        proc, elapsed = start_once(binary, work)
        times.append(elapsed * 1000)
        time.sleep(2)
        rss.append(rss_kib(proc.pid) / 1024)
        proc.terminate()
        proc.wait()
        if tmp:
            shutil.rmtree(tmp)
    return statistics.median(times), min(times), max(times), statistics.median(rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build/release/velmo"))
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    big = os.path.join(ROOT, "build/bench", f"startup-{args.rows}")
    make_big_db(args.binary, big, args.rows)
    for label, path, fresh in (("empty data directory", None, True), (f"{args.rows:,} e-mail rows", big, False)):
        med, lo, hi, rss = measure(args.binary, path, args.runs, fresh)
        print(f"{label:>22}: start to healthy median {med:6.1f} ms (min {lo:.1f}, max {hi:.1f}), "
              f"idle RSS {rss:.1f} MiB")


if __name__ == "__main__":
    main()

"""The repository-file client (ref, tree listing, tables, raw files) against
the local GitHub stand-in over real git repositories."""
import hashlib

from support.httppeer import HttpPeer

CSV = b"id,name\n1,a\n2,b\n"
TOKEN = "ghp_peer0123456789secret"


def test_a_ref_in_the_url_makes_no_repository_request_and_is_encoded_per_use(github_files_peer, github_files_probe):
    repo = github_files_peer.add_repo("acme", "widgets")
    repo.commit({"README.md": "root"})
    repo.commit({"data/a b.csv": CSV, "data/other.csv": b"x\n"}, branch="release/1.2")
    out = github_files_probe("github://acme/widgets/data?ref=release/1.2", "ref", "listing", "raw", "data/a b.csv")
    assert out == ["ref release/1.2", "file data/a b.csv 16", "file data/other.csv 2",
                   f"raw bytes=16 sha256={hashlib.sha256(CSV).hexdigest()} pieces=1"]
    # No repository lookup; the tree-ish "release/1.2:data" is one segment; the raw path keeps the ref's "/".
    assert [r.target for r in github_files_peer.requests("api")] == [
        "/repos/acme/widgets/git/trees/release%2F1.2%3Adata?recursive=1"]
    assert [r.target for r in github_files_peer.requests("raw")] == ["/acme/widgets/release/1.2/data/a%20b.csv"]


def test_the_default_branch_and_the_tree_are_fetched_once_under_concurrency(github_files_peer, github_files_probe):
    github_files_peer.repo_delay = 0.5
    repo = github_files_peer.add_repo("acme", "widgets", default_branch="trunk")
    repo.commit({"a/b/t.csv": CSV, "t.csv": CSV})
    for url, files in (("github://acme/widgets", ["file a/b/t.csv 16", "file t.csv 16"]),
                       ("github://acme/widgets/a/b", ["file a/b/t.csv 16"])):
        out = github_files_probe(url, "parallel", "8", "ref", "parallel", "8", "listing")
        assert out == ["ref trunk"] * 8 + files * 8
    # One repository lookup and one tree request per source (each probe run is one), the tree-ish one segment.
    assert [r.target for r in github_files_peer.requests("api")] == [
        "/repos/acme/widgets", "/repos/acme/widgets/git/trees/trunk?recursive=1",
        "/repos/acme/widgets", "/repos/acme/widgets/git/trees/trunk%3Aa%2Fb?recursive=1"]


def test_the_listing_keeps_regular_files_below_the_directory_with_their_sizes(github_files_peer, github_files_probe):
    repo = github_files_peer.add_repo("acme", "widgets")
    sub = repo.commit({"x.csv": CSV})
    repo.commit({
        "outside.csv": CSV,
        "d/Sales.csv": b"a\n" * 100,
        "d/run.csv": ("exec", b"id\n1\n"),
        "d/link.csv": ("link", "Sales.csv"),
        "d/mod": ("submodule", sub),
        "d/notes.md": "n",
        "d/x.CSV": "x",
        "d/2024/q1.csv": b"",
        "d/a/x.csv": CSV,
        "d/b/x.csv": CSV,
        "d/sales.final.csv": CSV,
    })
    out = github_files_probe("github://acme/widgets/d/", "listing", "tables")
    listing = [line for line in out if line.startswith("file ")]
    assert sorted(listing) == sorted([
        "file d/Sales.csv 200", "file d/run.csv 5", "file d/notes.md 1", "file d/x.CSV 1",
        "file d/2024/q1.csv 0", "file d/a/x.csv 16", "file d/b/x.csv 16", "file d/sales.final.csv 16"])
    tables = [line for line in out if line.startswith("table")]
    assert sorted(tables) == sorted([
        "table Sales d/Sales.csv 6", "table run d/run.csv 1", "table q1 d/2024/q1.csv 1",
        "table a/x d/a/x.csv 1", "table b/x d/b/x.csv 1",
        "table-error table name 'sales.final' (from 'd/sales.final.csv') contains '.', which database destinations "
        "read as a schema qualifier — rename the file"])
    assert [r.target for r in github_files_peer.requests("api")][1] == \
        "/repos/acme/widgets/git/trees/main%3Ad?recursive=1"


def test_table_names_resolve_or_are_refused_with_the_choices(github_files_peer, github_files_probe):
    repo = github_files_peer.add_repo("acme", "widgets")
    repo.commit({"d/a/x.csv": CSV, "d/b/x.csv": CSV, "d/x.csv": CSV, "d/2024/sales.csv": CSV})
    out = github_files_probe("github://acme/widgets/d", "resolve", "x", "resolve", "a/x", "resolve", "sales",
                             "resolve", "2024/sales", "resolve", "sales.csv", "resolve", "nope")
    assert out == [
        "path d/x.csv",  # the relative name of d/x.csv, though a/x and b/x share its stem
        "path d/a/x.csv",
        "path d/2024/sales.csv",
        "path d/2024/sales.csv",
        "error InvalidInput address tables without the .csv extension: use 'sales'",
        "error InvalidInput table 'nope' not found under github://acme/widgets/d/ (tables: sales, x, x, x)",
    ]
    repo.commit({"d/a/x.csv": CSV, "d/b/x.csv": CSV})
    out = github_files_probe("github://acme/widgets/d", "resolve", "x")
    assert out == ["error InvalidInput table name 'x' is ambiguous under github://acme/widgets/d/: d/a/x.csv, "
                   "d/b/x.csv — use the path relative to the url directory instead (without .csv)"]


def test_a_truncated_tree_is_refused(github_files_peer, github_files_probe):
    github_files_peer.tree_limit = 2
    repo = github_files_peer.add_repo("acme", "widgets")
    repo.commit({"a.csv": CSV, "b.csv": CSV, "c.csv": CSV})
    for url, shown in (("github://acme/widgets", "github://acme/widgets/"),
                       ("github://acme/widgets/", "github://acme/widgets/")):
        assert github_files_probe(url, "tables") == [
            f"error InvalidInput {shown} lists too many files for one tree call — point the url at a narrower "
            "directory"]


def test_owner_and_repository_reach_the_service_as_one_encoded_segment_each(github_files_peer, github_files_probe):
    repo = github_files_peer.add_repo("acme", "odd?name#x y")
    repo.commit({"d/t.csv": CSV})
    out = github_files_probe("github://acme/odd%3Fname%23x%20y/d", "resolve", "t", "raw", "d/t.csv")
    assert out[0] == "path d/t.csv"
    assert out[1].startswith("raw bytes=16 ")
    assert [r.target for r in github_files_peer.requests()] == [
        "/repos/acme/odd%3Fname%23x%20y",
        "/repos/acme/odd%3Fname%23x%20y/git/trees/main%3Ad?recursive=1",
        "/acme/odd%3Fname%23x%20y/main/d/t.csv"]


def test_refusals_carry_the_hint_that_fits_and_never_the_token(github_files_peer, github_files_probe):
    github_files_peer.tokens = {TOKEN}
    secret = github_files_peer.add_repo("acme", "secret", private=True)
    secret.commit({"t.csv": CSV})
    not_found = '{"message": "Not Found", "documentation_url": "https://docs.github.com/rest", "status": "404"}'
    assert github_files_probe("github://acme/secret", "ref") == [
        f"error Transfer github repo lookup (404 Not Found) (a private repo needs GITHUB_TOKEN): {not_found}"]
    # With a token the private repository answers; a missing one is a plain 404.
    assert github_files_probe("github://acme/secret", "ref", "raw", "t.csv", env={"GH_TOKEN": TOKEN})[0] == "ref main"
    assert github_files_probe("github://acme/missing", "ref", env={"GITHUB_TOKEN": TOKEN}) == [
        f"error Transfer github repo lookup (404 Not Found): {not_found}"]
    assert all(r.authorization == f"Bearer {TOKEN}" for r in github_files_peer.requests()[1:])
    # The raw host's own 404 without a token.
    assert github_files_probe("github://acme/secret?ref=main", "raw", "t.csv") == [
        "error Transfer github raw fetch (404 Not Found) (a private repo needs GITHUB_TOKEN): 404: Not Found"]

    github_files_peer.budgets = {"": 0, TOKEN: 0}
    public = github_files_peer.add_repo("acme", "public")
    public.commit({"t.csv": CSV})
    limited = ("{\"message\": \"API rate limit exceeded for 127.0.0.1. (But here's the good news: Authenticated "
               "requests get a higher rate limit.)\", \"documentation_url\": \"https://docs.github.com/rest/rate-limit\"}")
    assert github_files_probe("github://acme/public", "ref") == [
        "error Transfer github repo lookup (403 Forbidden) (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h): "
        + limited]
    out = github_files_probe("github://acme/public", "ref", env={"GITHUB_TOKEN": TOKEN})
    assert out == ["error Transfer github repo lookup (403 Forbidden) (rate limited — authenticated limits reset "
                   "hourly): " + limited]
    # A wrong token: no hint, and the token shown nowhere.
    out = github_files_probe("github://acme/public", "listing", env={"GITHUB_TOKEN": "wrong-" + TOKEN})
    assert out[0].startswith("error Transfer github repo lookup (401 Unauthorized): {\"message\": \"Bad credentials\"")
    assert TOKEN not in "\n".join(out)


def test_repository_answers_without_a_branch_or_json_are_refused(github_files_peer, github_files_probe):
    github_files_peer.add_repo("acme", "bare", default_branch=None)
    assert github_files_probe("github://acme/bare", "ref", "tables") == [
        "error Transfer github repo response missing default_branch"] * 2


def test_a_redirect_of_a_raw_fetch_is_not_followed(github_files_probe, github_files_peer):
    github_files_peer.add_repo("acme", "widgets").commit({"t.csv": CSV})
    target = "/acme/widgets/main/long.csv"
    other = HttpPeer()
    try:
        # The raw host redirects: the client stops there, with the token.
        github_files_peer.raw_redirects[target] = f"{other.url}/bytes/10"
        out = github_files_probe("github://acme/widgets?ref=main", "raw", "long.csv", env={"GITHUB_TOKEN": TOKEN})
        assert out == ["error Transfer github raw fetch (302 Found): "]
        assert other.connections == 0
    finally:
        other.close()


def test_a_consumer_that_waits_longer_than_the_read_limit_is_not_a_stalled_server(github_files_peer,
                                                                               github_files_probe):
    big = bytes(range(256)) * (32 << 12)  # 32 MiB: the server keeps sending while the consumer waits
    two = b"x" * 2000  # two pieces, the second 4 s after the first: 1 s after the consumer is back
    github_files_peer.add_repo("acme", "widgets").commit({"big.csv": big, "two.csv": two})
    out = github_files_probe("github://acme/widgets?ref=main", "raw", "big.csv", "3000",
                             env={"QUARRY_HTTP_READ_TIMEOUT": "2"})
    assert out[0].startswith(f"raw bytes={len(big)} sha256={hashlib.sha256(big).hexdigest()} ")
    github_files_peer.raw_piece, github_files_peer.raw_pause = 1000, 4
    out = github_files_probe("github://acme/widgets?ref=main", "raw", "two.csv", "3000",
                             env={"QUARRY_HTTP_READ_TIMEOUT": "2"})
    assert out[0].startswith(f"raw bytes={len(two)} sha256={hashlib.sha256(two).hexdigest()} ")

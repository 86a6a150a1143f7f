#!/usr/bin/env python3
"""Makes the demo game: two published versions, the download mirror and an install directory.

Everything is generated from fixed seeds, so two runs give byte-identical files. Layout under OUT:
  content/v1, content/v2   the game as published (v2 changes, adds and deletes files of v1)
  mirror/core, mirror/core-b   the core resources on two mirror paths; mirror/page the news page
  install/                 v1 plus Launcher.ini, the MiniData lists and some of the core resources
With --changed-client v2 also ships a rebuilt client, so a v1 client running from the install
directory is a file in use when the launcher patches.
Prints key=value lines the caller reads (downloads=N: the core resources the launcher must fetch).
"""
import argparse
import hashlib
import os
import random
import shutil
import stat
import sys

FIXED_ARGUMENT = "192.168.0.2:11188:192.168.0.2:6606"
CLIENT_PATH = "Bin\\Bin\\Release\\Corvale"
CORE_DIR = "Data\\Core\\"


def blob(seed, size):
    return random.Random(seed).randbytes(size)


def edited(data, seed, edits):
    """The same bytes with a few scattered runs rewritten: a small binary patch."""
    rng = random.Random(seed)
    out = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(0, len(out) - 64)
        out[at:at + 64] = rng.randbytes(64)
    return bytes(out)


def gbk(text):
    return text.replace("\n", "\r\n").encode("gbk")


SYSTEM_CFG = """[Variable]
graph_lightmap_quality=1
graph_animation_level=2
graph_texture_filtering=2
graph_shadow_quality=1
graph_reflection_refraction=0
graph_weather=1
graph_walk_effect=0
graph_bloom=0
graph_flood_lighting=0
graph_HDR=0
graph_normal_specular=0
graph_cover_Xray=1
graph_resoution=1024 x 768 @ 32-bit
DisableAllSound=0
graph_full_screen=0
"""


def game_files(version, client, changed_client=False):
    """Relative path (Windows style) -> bytes, for version 1 or 2."""
    if version == 2 and changed_client:
        # The same program with a build note appended: bytes after the last segment are not
        # loaded, so it still runs, and its file differs from v1's.
        client = client + b"\0Corvale demo build 1.0.1\0"
    map01 = blob(101, 1536 * 1024)
    files = {
        "readme.txt": gbk("Orvanna 演示客户端\n本目录由启动器保持最新。\n"),
        "version.txt": gbk("1.0.%d\n" % (version - 1)),
        "Data\\Config\\items.ini": gbk("[Items]\nCount=%d\nItem_1=木剑\nItem_2=布甲\n" % (2 if version == 1 else 3)
                                       + ("" if version == 1 else "Item_3=冬季斗篷\n")),
        "Data\\Maps\\map01.map": map01 if version == 1 else edited(map01, 102, 12),
        "Data\\Maps\\map02.map": blob(103, 1024 * 1024),
        "Data\\Sound\\theme.bnk": blob(104, 2048 * 1024),
        "Bin\\Bin\\Release\\System.cfg": gbk(SYSTEM_CFG),
        "Bin\\Bin\\Release\\Corvale": client,
    }
    if version == 1:
        files["Data\\Event\\autumn.txt"] = gbk("秋季活动已结束。\n")
    else:
        files["Data\\Event\\winter.txt"] = gbk("冬季活动: 十二月开放。\n")
        files["Data\\Maps\\map03.map"] = blob(105, 6 * 1024 * 1024)
        files["Data\\Sound\\winter.bnk"] = blob(106, 3 * 1024 * 1024)
    return files


# name, listed digest kind, what the install directory holds: "ok", "missing", "stale", or "skip"
# (listed with a second field other than "0", so the launcher ignores it).
CORE_RESOURCES = [
    ("ui.pak", 201, 512 * 1024, "ok"),
    ("fonts.pak", 202, 256 * 1024, "ok"),
    ("world.pak", 203, 3 * 1024 * 1024, "missing"),
    ("actors.pak", 204, 2 * 1024 * 1024, "stale"),
    ("music.pak", 205, 1024 * 1024, "ok"),
    ("extra.pak", 206, 64 * 1024, "skip"),
]


def native(path):
    return path.replace("\\", os.sep)


def write(root, relative, data, mode=None):
    path = os.path.join(root, native(relative))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def write_tree(root, files):
    for relative, data in files.items():
        executable = relative.endswith("Corvale")
        write(root, relative, data, 0o755 if executable else 0o644)


PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Orvanna</title>
<style>
body {{ margin: 0; background: #1b2333; color: #e9dcb5; font: 13px sans-serif; }}
h1 {{ margin: 0; padding: 10px 14px; background: #3a2a18; font-size: 17px; color: #ffd75e; }}
ul {{ margin: 8px 0; padding: 0 14px 0 30px; }} li {{ margin: 5px 0; }}
.note {{ padding: 0 14px; color: #9fb0c8; }}
</style></head>
<body><h1>Orvanna 新闻</h1>
<ul>
<li>版本 1.0.1: 新地图与冬季活动</li>
<li>核心资源由镜像下载 ({mirror})</li>
<li>服务器维护: 每周四 06:00</li>
</ul>
<p class="note">demo page served on 127.0.0.1</p>
</body></html>
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--client", required=True, help="the demo game client program")
    parser.add_argument("--patch-port", type=int, required=True, help="what Launcher.ini names")
    parser.add_argument("--mirror-port", type=int, required=True)
    parser.add_argument("--changed-client", action="store_true", help="v2 changes the client program file")
    args = parser.parse_args()

    with open(args.client, "rb") as f:
        client = f.read()
    out = args.out
    for part in ("content", "mirror", "install"):
        shutil.rmtree(os.path.join(out, part), ignore_errors=True)

    v1, v2 = game_files(1, client), game_files(2, client, args.changed_client)
    write_tree(os.path.join(out, "content", "v1"), v1)
    write_tree(os.path.join(out, "content", "v2"), v2)

    mirror = os.path.join(out, "mirror")
    base = "http://127.0.0.1:%d/" % args.mirror_port
    install = os.path.join(out, "install")
    write_tree(install, v1)
    lines = []
    downloads = 0
    for number, (name, seed, size, state) in enumerate(CORE_RESOURCES, 1):
        data = blob(seed, size)
        write(mirror, "core\\" + name, data)
        digest = hashlib.md5(data).hexdigest()
        lines.append("\t".join([str(number), "1" if state == "skip" else "0", "core", name, digest, str(size)]))
        if state == "ok":
            write(install, CORE_DIR + name, data)
        elif state == "stale":
            write(install, CORE_DIR + name, blob(seed + 1000, size // 2))
        downloads += state in ("missing", "stale")
    os.symlink("core", os.path.join(mirror, "core-b"))
    write(install, "MiniData\\CoreResource.txt",
          gbk("核心资源列表\n序号\t类型\t分类\t名称\tMD5\t大小\n" + "\n".join(lines) + "\n"))
    write(install, "MiniData\\MiniResourcePath.cfg",
          gbk("@CorePath@\n%score/;%score-b/;\n@CoreResourcePathForLauncher@\n%s\n" % (base, base, CORE_DIR)))
    write(mirror, "page\\index.html", PAGE.format(mirror=base).encode("utf-8"))
    write(mirror, "api\\kmzb\\reg\\index.html", b"<!DOCTYPE html><title>register</title><p>demo registration</p>")

    ini = """[Patcher]
UpdateServerIP=127.0.0.1
UpdateServerPort={port}
Version=1.0.1
AdUrl={base}page/index.html
RegistUrl={base}api/kmzb/reg/
[Launcher]
HelpURL={base}page/index.html
GameClient={client}
GameConfig=Bin\\Bin\\Release\\System.cfg
GameResources=Data
PatchServerCount=2
ServerName_1=演示一区
ServerName_2=演示二区
[SERVERDEFAULT]
UPDATESERVER_INDEX=1
""".format(port=args.patch_port, base=base, client=CLIENT_PATH)
    write(install, "Launcher.ini", gbk(ini))

    print("downloads=%d" % downloads)
    print("client=%s" % native(CLIENT_PATH))
    print("argument=%s" % FIXED_ARGUMENT)
    print("v2files=%d" % len(v2))
    return 0


if __name__ == "__main__":
    sys.exit(main())

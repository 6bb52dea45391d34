#!/usr/bin/env python3
"""The layer check on a copy of the tree: clean as it is, and refusing each
kind of include that goes against layers.txt once one is planted."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "check_layers.py"


def run_check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        self.copy_tree()

    def copy_tree(self):
        """A fresh copy of the layer file and the library, as self.root."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        shutil.copy(ROOT / "layers.txt", self.root / "layers.txt")
        for layer in ("base", "model", "gpu", "media", "net", "webrtc", "pages"):
            for part in ("include", "src"):
                shutil.copytree(ROOT / "shared-lib" / layer / part, self.root / "shared-lib" / layer / part)

    def plant(self, relative: str, include: str):
        path = self.root / relative
        path.write_text(path.read_text() + f"\n#include {include}\n")

    def assert_refused(self, relative: str, include: str, words: list[str]):
        """Once `include` is planted in `relative`, the check refuses that one
        line, naming each of `words`."""
        self.plant(relative, include)
        result = run_check(self.root)
        self.assertEqual(result.returncode, 1, result.stdout)
        refusals = [line for line in result.stderr.splitlines() if line.startswith(relative + ":")]
        self.assertEqual(len(refusals), 1, result.stderr)
        for word in words:
            self.assertIn(word, refusals[0])

    def test_the_tree_as_it_is_passes(self):
        result = run_check(self.root)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_refused_includes_are_named_with_their_modules(self):
        private_gpu = sorted((self.root / "shared-lib/gpu/src/gpu").glob("*.hpp"))[0].name
        cases = [
            # (file, include, words the refusal must hold)
            ("shared-lib/base/src/json/writer.cpp", '"shared_lib/studio/source/source.hpp"',
             ["shared_lib/json (base)", "shared_lib/studio (model)"]),
            ("shared-lib/base/include/shared_lib/utf8/utf8.hpp", '"shared_lib/debug/debug_form.hpp"',
             ["shared_lib/utf8 (base)", "shared_lib/debug (base)"]),
            ("shared-lib/net/src/ws/connection.cpp", '"shared_lib/gst/init.hpp"',
             ["shared_lib/ws (net)", "shared_lib/gst (media)"]),
            ("shared-lib/gpu/src/gpu/device.cpp", '"shared_lib/media_stream/media_stream.hpp"',
             ["shared_lib/gpu (gpu)", "shared_lib/media_stream/media_stream (media)"]),
            ("shared-lib/model/src/studio/source/source.cpp", '"shared_lib/media_stream_model/media_stream_key.hpp"',
             ["shared_lib/studio (model)", "shared_lib/media_stream_model (model)"]),
            ("shared-lib/media/src/gst/init.cpp", f'"gpu/{private_gpu}"', ["a private header of shared_lib/gpu"]),
            ("shared-lib/media/src/gst/init.cpp", f'<shared_lib/ws/websocket.hpp>', ["shared_lib/ws (net)"]),
        ]
        for relative, include, words in cases:
            with self.subTest(file=relative, include=include):
                self.copy_tree()
                self.assert_refused(relative, include, words)

    def test_the_render_core_reaches_no_window(self):
        # The graphics engine's render core beside the two window layers it
        # stands apart from: the tree passes until the core includes one.
        for include, words in [
            ('"webview/application.hpp"', ["graphics_engine/geometry (render_core)", "webview (webview)"]),
            ('"windowing/window/events.hpp"', ["graphics_engine/geometry (render_core)", "windowing (windowing)"]),
        ]:
            with self.subTest(include=include):
                self.copy_tree()
                for folder in ("graphics-engine/render_core", "webview", "windowing"):
                    for part in ("include", "src"):
                        shutil.copytree(ROOT / folder / part, self.root / folder / part)
                result = run_check(self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                relative = "graphics-engine/render_core/src/geometry/dom_rect.cpp"
                self.assert_refused(relative, include, words)

    def test_the_program_keeps_its_modules_in_order(self):
        # The program's modules, lowest first: the listeners under the state
        # they are kept in, the state under the edit helpers, the helpers
        # under the host that binds the listeners to them. Each include back
        # up the order is refused.
        cases = [
            ("app/src/app_state.cpp", '"app/app_host/app_host.hpp"',
             ["app/app_state (app)", "app/app_host (app)"]),
            ("app/src/app_state.cpp", '"app/studio_edit/utils.hpp"', ["app/app_state (app)", "app/studio_edit (app)"]),
            ("app/include/app/studio_listener/studio_listeners.hpp", '"app/studio_edit/audio_avatars.hpp"',
             ["app/studio_listener (app)", "app/studio_edit (app)"]),
            ("app/src/studio_listener/join.cpp", '"app/app_state.hpp"', ["app/studio_listener (app)", "app/app_state (app)"]),
            ("app/src/studio_edit/utils.cpp", '"app/app_host/app_host.hpp"',
             ["app/studio_edit (app)", "app/app_host (app)"]),
            ("app/src/app_host/app_host.cpp", '"app/commands/dispatcher.hpp"',
             ["app/app_host (app)", "app/commands (app)"]),
            ("app/src/recordings.cpp", '"app/app_state.hpp"', ["app/recordings (app)", "app/app_state (app)"]),
            ("app/src/multiplayer/sink.cpp", '"app/studio_listener/join.hpp"',
             ["app/multiplayer (app)", "app/studio_listener (app)"]),
        ]
        for relative, include, words in cases:
            with self.subTest(file=relative, include=include):
                self.copy_tree()
                for part in ("include", "src"):
                    shutil.copytree(ROOT / "app" / part, self.root / "app" / part)
                result = run_check(self.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_refused(relative, include, words)

    def test_includes_down_the_order_pass(self):
        for relative, include in [
            ("shared-lib/media/src/gst/init.cpp", '"shared_lib/studio/source/source.hpp"'),  # media on model
            ("shared-lib/media/src/gst/init.cpp", '"shared_lib/gpu/device.hpp"'),  # media on gpu
            ("shared-lib/net/src/ws/connection.cpp", '"shared_lib/http/client.hpp"'),  # net on base
            ("shared-lib/base/src/debug/debug_form.cpp", '"shared_lib/utf8/utf8.hpp"'),  # earlier module, same layer
            ("shared-lib/media/src/gst/init.cpp", "<gst/gst.h>"),  # not ours
        ]:
            with self.subTest(file=relative, include=include):
                self.copy_tree()
                self.plant(relative, include)
                result = run_check(self.root)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_file_outside_every_module_is_refused(self):
        stray = self.root / "shared-lib/base/src/stray/stray.cpp"
        stray.parent.mkdir(parents=True)
        stray.write_text("int stray() { return 0; }\n")
        result = run_check(self.root)
        self.assertEqual(result.returncode, 1)
        self.assertIn("shared-lib/base/src/stray/stray.cpp: belongs to no module", result.stderr)

    def test_a_folder_holding_two_layers_is_refused(self):
        # A model file left in the base layer's folder.
        moved = self.root / "shared-lib/base/src/studio/studio_state.cpp"
        moved.parent.mkdir(parents=True)
        moved.write_text('#include "shared_lib/json/record.hpp"\n')
        result = run_check(self.root)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("shared-lib/base: holds several layers: base (", result.stderr)
        self.assertIn("model (shared-lib/base/src/studio/studio_state.cpp)", result.stderr)

    def test_a_layer_using_one_listed_after_it_is_refused(self):
        layers = self.root / "layers.txt"
        layers.write_text(layers.read_text().replace("layer base", "layer base uses net", 1))
        result = run_check(self.root)
        self.assertEqual(result.returncode, 2)
        self.assertIn("layer base uses net, which is not listed above it", result.stderr)


    def test_a_namespace_away_from_its_module_is_refused(self):
        # The first namespace of a file's own names its module; forward
        # declarations and a module below that the file reopens do not count.
        writer = "shared-lib/base/src/json/writer.cpp"
        cases = [
            # (text put before the file, refused, words)
            ("namespace shared_lib::utils {\nint stray();\n}\n", True,
             [writer + ":1:", "shared_lib::utils", "module shared_lib/json", "`shared_lib::json`"]),
            ("namespace shared_lib::logging {\nint stray();\n}\n", False, []),  # a module below, reopened
            ("namespace shared_lib::utils {\nclass Stray;\nstruct Other;\n}\n", False, []),  # declarations only
            ("namespace fmt {\nint stray();\n}\n", False, []),  # not ours
            ("namespace shared_lib::json::detail {\nint stray();\n}\n", False, []),  # under its own
        ]
        for text, refused, words in cases:
            with self.subTest(text=text):
                self.copy_tree()
                path = self.root / writer
                path.write_text(text + path.read_text())
                result = run_check(self.root)
                self.assertEqual(result.returncode, 1 if refused else 0, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)

    def test_a_module_keeps_the_namespace_layers_txt_names(self):
        # The media stream model keeps `shared_lib::media_stream`: without the
        # line that says so its files are refused.
        layers = self.root / "layers.txt"
        layers.write_text(layers.read_text().replace(
            "shared_lib/media_stream_model namespace shared_lib::media_stream", "shared_lib/media_stream_model"))
        result = run_check(self.root)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("media_stream_key.hpp:", result.stderr)
        self.assertIn("does not follow module shared_lib/media_stream_model", result.stderr)

    def test_a_module_of_one_file_inside_another_modules_folder_is_refused(self):
        layers = self.root / "layers.txt"
        layers.write_text(layers.read_text().replace("  shared_lib/logging\n", "  shared_lib/json/tiny\n  shared_lib/logging\n", 1))
        header = self.root / "shared-lib/base/include/shared_lib/json/tiny.hpp"
        header.write_text("#pragma once\nnamespace shared_lib::json::tiny {\nint tiny();\n}\n")
        result = run_check(self.root)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("module shared_lib/json/tiny is one file inside the folder of module shared_lib/json", result.stderr)
        # A folder of its own passes.
        folder = header.parent / "tiny"
        folder.mkdir()
        header.rename(folder / "tiny.hpp")
        result = run_check(self.root)
        self.assertEqual(result.returncode, 0, result.stderr)

if __name__ == "__main__":
    unittest.main()

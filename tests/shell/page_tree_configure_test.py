#!/usr/bin/env python3
"""Configuring the project prepares the page tree that the executables embed
(src/shell/CMakeLists.txt runs prepare-ui.cjs). Each case configures a fresh
copy of this source tree in a scratch build folder, configuration only:
without Node.js or without the npm packages it must stop with a message that
says what is missing; with both it must leave the library copies and the
language table in the page tree.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = CMAKE = GENERATOR = MAKE_PROGRAM = CXX = NODE = ''

# Not part of the copy: build folders, the packages (linked back in where a
# case has them) and what configuring writes into the page tree.
SKIPPED_TOP = ('node_modules', '.git', '.tools', 'releases', 'dist', 'publish')
SKIPPED_PAGE_TREE = ('frontend/vendor', 'frontend/generated', 'frontend/assets/lang.json')

# Copies prepare-ui.cjs makes, each with the package file it comes from.
VENDOR_COPIES = {
    'popper.min.js': 'popper.js/dist/umd/popper.min.js',
    'tippy-bundle.iife.min.js': 'tippy.js/dist/tippy-bundle.iife.min.js',
    'tippy/scale.css': 'tippy.js/animations/scale.css',
    'fontawesome/css/solid.min.css': '@fortawesome/fontawesome-free/css/solid.min.css',
    'fontawesome/webfonts/fa-brands-400.woff2': '@fortawesome/fontawesome-free/webfonts/fa-brands-400.woff2',
}


def copy_source(target):
    def ignore(folder, names):
        rel = os.path.relpath(folder, SOURCE).replace(os.sep, '/')
        if rel == '.':
            return [n for n in names if n.startswith('build') or n in SKIPPED_TOP]
        return [n for n in names if rel + '/' + n in SKIPPED_PAGE_TREE]
    shutil.copytree(SOURCE, target, ignore=ignore, symlinks=True)


class PageTreeConfigureTest(unittest.TestCase):
    def test_configure_prepares_the_page_tree_or_says_what_is_missing(self):
        modules = os.path.join(SOURCE, 'node_modules')
        self.assertTrue(os.path.isdir(modules), 'the packages are installed here (npm ci)')
        # name, the Node.js program, packages present, the message expected
        # (None: configuration succeeds)
        cases = (
            ('no node', 'missing/node', True,
             'Node.js is needed to prepare the page tree (node prepare-ui.cjs): install nodejs and npm'),
            ('no packages', NODE, False,
             'Preparing the page tree failed (node prepare-ui.cjs; run npm ci first)'),
            ('ready', NODE, True, None),
        )
        for name, node, packages, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix='kelvo-configure-') as root:
                src = os.path.join(root, 'src')
                copy_source(src)
                if packages:
                    os.symlink(modules, os.path.join(src, 'node_modules'))
                if not os.path.isabs(node):
                    node = os.path.join(root, node)
                done = subprocess.run(
                    [CMAKE, '-S', src, '-B', os.path.join(root, 'build'), '-G', GENERATOR,
                     '-DCMAKE_MAKE_PROGRAM=' + MAKE_PROGRAM, '-DCMAKE_CXX_COMPILER=' + CXX,
                     '-DKELVO_NODE=' + node, '-DKELVO_TESTS=OFF', '-DKELVO_BENCH=OFF'],
                    capture_output=True, text=True, timeout=300)
                output = ' '.join((done.stdout + done.stderr).split())
                vendor = os.path.join(src, 'frontend', 'vendor')
                if message:
                    self.assertNotEqual(done.returncode, 0, output[-2000:])
                    self.assertIn(message, output)
                    self.assertIn('src/shell/CMakeLists.txt', output)
                    if name == 'no packages':
                        # node's own report names the package.
                        self.assertIn('missing popper.js/dist/umd/popper.min.js (run npm ci first)', output)
                    else:
                        self.assertIn('KELVO_NODE: ' + node, output)
                        self.assertFalse(os.path.exists(vendor))
                    continue
                self.assertEqual(done.returncode, 0, output[-2000:])
                for copy, package_file in VENDOR_COPIES.items():
                    self.assertTrue(filecmp.cmp(os.path.join(vendor, copy), os.path.join(modules, package_file),
                                                shallow=False), copy)
                for sheet in ('philosopher.css', 'alegreya-sans-sc.css'):
                    with open(os.path.join(vendor, 'fonts', sheet)) as f:
                        self.assertIn('.woff2', f.read(), sheet)
                self.assertTrue(os.path.getsize(os.path.join(src, 'frontend', 'assets', 'lang.json')) > 0)


def main():
    global SOURCE, CMAKE, GENERATOR, MAKE_PROGRAM, CXX, NODE
    parser = argparse.ArgumentParser()
    for name in ('source', 'cmake', 'generator', 'make-program', 'cxx', 'node'):
        parser.add_argument('--' + name, required=True)
    opts, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(opts.source)
    CMAKE, GENERATOR, MAKE_PROGRAM, CXX, NODE = opts.cmake, opts.generator, opts.make_program, opts.cxx, opts.node
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()

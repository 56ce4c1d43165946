// Finding and loading the icrw library with koffi, in the thread that asks.
//
// First match wins: the path the caller gives, else the environment
// variable ICRW_LIBRARY (either one, when given, must load: there is no
// silent fallback past a path the caller named); then the library installed
// on the system (libicrw.so.0 by its soname, through the loader's search);
// then the package's own copy, native/<platform>-<arch>/ (linux-x64,
// win32-ia32, win32-x64); on Windows last icrw.dll through the loader's
// search. Each thread that loads it binds the functions itself: koffi's
// function objects belong to the thread that made them.
'use strict';

const path = require('path');
const fs = require('fs');
const koffi = require('koffi');
const native = require('./native.g');

const WINDOWS = process.platform === 'win32';
const BUNDLED = path.join(__dirname, '..', 'native', `${process.platform}-${process.arch}`,
    WINDOWS ? 'icrw.dll' : 'libicrw.so.0');

// [candidate, mustLoad] in search order.
function candidates(given) {
    const named = given || process.env.ICRW_LIBRARY;
    if (named) return [[named, true]];
    const list = [];
    if (!WINDOWS) list.push(['libicrw.so.0', false]);
    list.push([BUNDLED, false]);
    if (WINDOWS) list.push(['icrw.dll', false]);
    return list;
}

// Loads the library: { path, functions, missing }. Throws an Error naming
// every candidate tried when none loads.
function load(given) {
    const tried = [];
    for (const [candidate, mustLoad] of candidates(given)) {
        if (path.isAbsolute(candidate) && !fs.existsSync(candidate)) {
            if (mustLoad) throw new Error(`icrw library ${candidate} does not exist`);
            tried.push(candidate);
            continue;
        }
        let lib;
        try {
            lib = koffi.load(candidate);
        } catch (error) {
            if (mustLoad) throw new Error(`cannot load the icrw library ${candidate}: ${error.message}`);
            tried.push(`${candidate} (${error.message})`);
            continue;
        }
        const { functions, missing } = native.declare(lib);
        return { path: candidate, functions, missing };
    }
    throw new Error('icrw library not found; set ICRW_LIBRARY to its path. Tried: ' + tried.join(', '));
}

module.exports = { load, candidates, BUNDLED };

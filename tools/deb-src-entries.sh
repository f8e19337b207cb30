#!/usr/bin/env bash
# Prints the deb-src entries an apt configuration lacks, as deb822 stanzas:
# a twin of each deb entry, narrowed to the suites and components that no
# deb-src entry covers yet. It reads the one-line entries of sources.list and
# sources.list.d/*.list and the deb822 stanzas of sources.list.d/*.sources;
# a one-line entry's options become the twin's fields. Exits 1 when the
# configuration has no deb entry at all.
#
#   deb-src-entries.sh [APT_FOLDER [LEFT_OUT_FILE]]
#
# APT_FOLDER defaults to /etc/apt; LEFT_OUT_FILE (the file these entries are
# written to) is not read.
set -euo pipefail

folder="${1:-/etc/apt}"
left_out="${2:-}"

files=()
for f in "$folder/sources.list" "$folder"/sources.list.d/*.list "$folder"/sources.list.d/*.sources; do
  [ -f "$f" ] && [ "$f" != "$left_out" ] && files+=("$f")
done
[ "${#files[@]}" -gt 0 ] || exit 1

awk '
  function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
  function join(list, item) { return list (list == "" ? "" : " ") item }

  # The deb822 field of a one-line option: "arch" is Architectures, "arch+"
  # Architectures-Add; the others are the same words with capitals.
  function field_name(option,    suffix, words, count, i, name) {
    suffix = ""
    if (option ~ /\+$/) suffix = "-Add"
    if (option ~ /-$/) suffix = "-Remove"
    if (suffix != "") option = substr(option, 1, length(option) - 1)
    if (option == "arch") return "Architectures" suffix
    if (option == "lang") return "Languages" suffix
    if (option == "target") return "Targets" suffix
    if (option == "pdiffs") return "PDiffs" suffix
    count = split(option, words, "-")
    name = ""
    for (i = 1; i <= count; i++) {
      name = name (i > 1 ? "-" : "") toupper(substr(words[i], 1, 1)) substr(words[i], 2)
    }
    return name suffix
  }

  # body: the entry as written, but its Types; options: its other fields
  # than Types, URIs, Suites and Components.
  function add_entry(types, uris, suites, components, body, options) {
    entries++
    gsub(/[ \t]+/, " ", types)
    entry_types[entries] = " " types " "
    entry_uris[entries] = uris
    entry_suites[entries] = suites
    entry_components[entries] = components
    entry_body[entries] = body
    entry_options[entries] = options
  }

  # Lists every uri, suite and component the entry names (the component ""
  # for an exact path) in part_uri, part_suite, part_component; uri and
  # suite change slowest.
  function list_parts(entry,    uris, suites, components, u, s, c, nu, ns, nc) {
    nu = split(entry_uris[entry], uris, " ")
    ns = split(entry_suites[entry], suites, " ")
    nc = split(entry_components[entry], components, " ")
    if (nc == 0) { nc = 1; components[1] = "" }
    parts = 0
    for (u = 1; u <= nu; u++) {
      for (s = 1; s <= ns; s++) {
        for (c = 1; c <= nc; c++) {
          parts++
          part_uri[parts] = uris[u]
          part_suite[parts] = suites[s]
          part_component[parts] = components[c]
        }
      }
    }
  }
  # A listed part as the key of covered; a slash at the end of the uri does not count.
  function part_key(p,    uri) {
    uri = part_uri[p]
    sub(/\/+$/, "", uri)
    return uri SUBSEP part_suite[p] SUBSEP part_component[p]
  }
  function has_source(p) { return part_key(p) in covered }
  function cover(entry,    p) {
    list_parts(entry)
    for (p = 1; p <= parts; p++) covered[part_key(p)] = 1
  }

  # The twin of a deb entry: whole while none of it has a source, otherwise
  # one stanza for each uri and suite with the components still lacking.
  function print_twin(entry,    p, q, lacking, components) {
    list_parts(entry)
    if (parts == 0) return
    lacking = 0
    for (p = 1; p <= parts; p++) if (!has_source(p)) lacking++
    if (lacking == parts) {
      printf "\nTypes: deb-src\n%s\n", entry_body[entry]
    } else {
      for (p = 1; p <= parts; p = q) {
        lacking = 0
        components = ""
        for (q = p; q <= parts && part_uri[q] == part_uri[p] && part_suite[q] == part_suite[p]; q++) {
          if (has_source(q)) continue
          lacking++
          if (part_component[q] != "") components = join(components, part_component[q])
        }
        if (lacking == 0) continue
        printf "\nTypes: deb-src\nURIs: %s\nSuites: %s\n", part_uri[p], part_suite[p]
        if (components != "") printf "Components: %s\n", components
        if (entry_options[entry] != "") printf "%s\n", entry_options[entry]
      }
    }
    cover(entry)
  }

  # One-line entries: "deb [options] uri suite [components]", "#" starts a comment.
  function one_line(line,    type, rest, bracket, close_at, words, count, components, i, settings, at, value, options, body) {
    sub(/#.*/, "", line)
    line = trim(line)
    if (line == "") return
    type = line
    sub(/[ \t].*/, "", type)
    if (type != "deb" && type != "deb-src") return
    rest = trim(substr(line, length(type) + 1))
    bracket = ""
    if (substr(rest, 1, 1) == "[") {
      close_at = index(rest, "]")
      if (close_at == 0) return
      bracket = substr(rest, 2, close_at - 2)
      rest = trim(substr(rest, close_at + 1))
    }
    # A disc holds no sources, and its name has blanks in it.
    if (rest ~ /^cdrom:/) return
    count = split(rest, words, " ")
    if (count < 2) return
    components = ""
    for (i = 3; i <= count; i++) components = join(components, words[i])
    options = ""
    count = split(bracket, settings, " ")
    for (i = 1; i <= count; i++) {
      at = index(settings[i], "=")
      if (at < 2) continue
      value = substr(settings[i], at + 1)
      gsub(/,/, " ", value)
      options = options (options == "" ? "" : "\n") field_name(substr(settings[i], 1, at - 1)) ": " value
    }
    body = "URIs: " words[1] "\nSuites: " words[2]
    if (components != "") body = body "\nComponents: " components
    if (options != "") body = body "\n" options
    add_entry(type, words[1], words[2], components, body, options)
  }

  # deb822 stanzas; a field goes on over the lines that start with a blank.
  function stanza_end() {
    if (in_stanza && tolower(fields["enabled"]) != "no") {
      add_entry(fields["types"], fields["uris"], fields["suites"], fields["components"], body, options)
    }
    in_stanza = 0
    body = ""
    options = ""
    split("", fields)
    current = ""
  }
  function deb822(line,    name) {
    if (line ~ /^[ \t]*#/) return
    if (line ~ /^[ \t]*$/) { stanza_end(); return }
    in_stanza = 1
    if (line ~ /^[ \t]/) {
      if (current != "") fields[current] = fields[current] " " trim(line)
    } else {
      name = line
      sub(/:.*/, "", name)
      current = tolower(trim(name))
      fields[current] = trim(substr(line, index(line, ":") + 1))
    }
    if (current == "types") return
    body = body (body == "" ? "" : "\n") line
    if (current != "uris" && current != "suites" && current != "components") {
      options = options (options == "" ? "" : "\n") line
    }
  }

  FNR == 1 { stanza_end() }
  FILENAME ~ /\.sources$/ { deb822($0); next }
  { one_line($0) }

  END {
    stanza_end()
    for (i = 1; i <= entries; i++) if (index(entry_types[i], " deb-src ")) cover(i)
    for (i = 1; i <= entries; i++) {
      if (!index(entry_types[i], " deb ")) continue
      debs++
      print_twin(i)
    }
    exit (debs > 0 ? 0 : 1)
  }
' "${files[@]}"

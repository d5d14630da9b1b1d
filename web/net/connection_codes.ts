// The SDP inside compact connection codes, and so inside QR codes and invite links, without the
// lines a data channel never uses. The peer that reads a code hands the SDP to setRemoteDescription
// as it is (older versions of this app included), so what remains is a complete description in the
// browser's own words: whole lines are left out, none is rewritten.

// Each line left out, and why the other side can do without it.
const UNUSED_LINES: readonly RegExp[] = [
  // RTP header extensions and their mixing: there is no audio or video.
  /^a=extmap-allow-mixed$/,
  /^a=extmap:/,
  // Grouping of media streams into tracks: a data channel belongs to none.
  /^a=msid-semantic:/,
];

// An active ICE-TCP candidate (the browser's "tcptype active", port 9) never listens: it can only
// dial a passive candidate of the other side. That side never dials back, and learns the address
// that dials it from the connectivity check itself, so it needs nothing from this line. Passive
// and simultaneous-open candidates stay: the other side dials those.
function isActiveTcpCandidate(line: string): boolean {
  if (!line.startsWith('a=candidate:')) return false;
  const fields = line.split(' ');
  if (fields[2]?.toLowerCase() !== 'tcp') return false;
  const at = fields.indexOf('tcptype');
  return at > 0 && fields[at + 1]?.toLowerCase() === 'active';
}

// Whether a line of SDP (without its line end) belongs in a compact code.
export function keepsSdpLine(line: string): boolean {
  return !UNUSED_LINES.some((pattern) => pattern.test(line)) && !isActiveTcpCandidate(line);
}

// The SDP without the lines a compact code leaves out; every other line, its order and its line
// ends (CRLF, as browsers write them, or bare LF) are kept as they were.
export function leanSdp(sdp: string): string {
  return sdp
    .split('\n')
    .filter((line) => keepsSdpLine(line.endsWith('\r') ? line.slice(0, -1) : line))
    .join('\n');
}

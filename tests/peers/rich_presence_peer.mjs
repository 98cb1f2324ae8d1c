// A game's side of rich presence, through a public client library: connect
// (the library finds the socket itself), show an activity, quit. Prints one
// JSON line per step for the test to compare. Exit 77: can't run here.
const [major] = process.versions.node.split(".").map(Number);
if (major < 20) process.exit(77);

const { Client } = await import("@xhayper/discord-rpc").catch(() => process.exit(77));

// A hang guard only: the test fails on the missing lines, never on time.
setTimeout(() => {
  console.log(JSON.stringify({ step: "gave up" }));
  process.exit(1);
}, 30000).unref();

const client = new Client({ clientId: process.argv[2] });
await client.login();
console.log(JSON.stringify({ step: "ready", user: client.user?.username, id: client.user?.id }));

const shown = await client.user.setActivity(
  {
    details: "  Ranked  ",
    state: "In a match",
    startTimestamp: 1700000000,
    largeImageKey: "map",
    partyId: "party-1",
    partySize: 2,
    partyMax: 5,
    joinSecret: "never shown",
    buttons: [{ label: "Watch", url: "HTTPS://Example.TEST" }],
  },
  4242,
);
console.log(JSON.stringify({ step: "shown", data: shown }));

await client.destroy();
console.log(JSON.stringify({ step: "closed" }));

// The page application comes with the tunnel client; until then the page
// shows its first screen.

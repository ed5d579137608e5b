// Stand-in until the page build exists: says so in the window.
const root = document.getElementById("root");
if (root) {
  const logo = document.createElement("img");
  logo.className = "logo logo-img";
  logo.src = "/logo.png";
  logo.alt = "";
  const note = document.createElement("p");
  note.textContent = "Quillfern: the interface was not built (run the page build in ui/).";
  root.append(logo, note);
}

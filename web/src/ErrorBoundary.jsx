import { Component } from 'react';

// A screen that fails to draw would blank the whole window, at every start if
// the cause is stored or listed data; the fallback keeps a way out: sign out.
export default class ErrorBoundary extends Component {
  state = { failed: false, busy: false, error: null };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error) {
    console.error(error);
  }

  signOut = async () => {
    this.setState({ busy: true, error: null });
    const error = await this.props.onSignOut();
    this.setState(error ? { busy: false, error } : { failed: false, busy: false, error: null });
  };

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="login">
        <div className="card">
          <h1>Qualcosa è andato storto</h1>
          <p className="sub">Questa schermata non può essere mostrata. Puoi uscire e accedere di nuovo.</p>
          {this.state.error && <div className="err">{this.state.error}</div>}
          <button type="button" disabled={this.state.busy} onClick={this.signOut}>
            Esci
          </button>
        </div>
      </div>
    );
  }
}

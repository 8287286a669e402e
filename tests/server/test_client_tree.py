"""The client tree: registration, current contexts, stacks, the terminate walk
and the printed tree."""
import pytest

from velmora.kelvo.exceptions.kelvo_faults import UnknownClientError, UnknownParentClientError
from velmora.kelvo.tavdriver import ClientNode, ClientsTree


def tree_of(*clients):
    """A tree from (host, pid, parent pid) rows on host "h"; the first is the root."""
    tree = ClientsTree()
    for host, pid, parent in clients:
        tree.add_client(host, pid, "h", parent)
    return tree


def test_first_registration_is_the_root_whatever_its_parent():
    tree = ClientsTree()
    root = tree.add_client("h", "1", "nowhere", "0")
    assert tree.root is root and tree.size == 1 and root.parent is None


def test_registering_again_keeps_the_node_and_prints_nothing(capsys):
    tree = tree_of(("h", "1", None), ("h", "2", "1"))
    node = tree.find_client("h", "2")
    node.add_ctx("ctx")
    tree.verbose = True
    assert tree.add_client("h", "2", "h", "elsewhere") is node
    assert node.parent is tree.root and node.ctx_stack == ["ctx"] and tree.size == 2
    assert capsys.readouterr().out == ""


def test_unknown_parent_is_refused_and_the_client_may_register_again():
    tree = tree_of(("h", "1", None))
    with pytest.raises(UnknownParentClientError) as raised:
        tree.add_client("h", "2", "h", "9")
    assert raised.value.faultCode == 106
    assert raised.value.faultString == (
        "Client (host: h, pid: 9) parent of Client (host: h, pid: 2) not registered with "
        "the server (or has been terminated).")
    assert tree.size == 1
    tree.add_client("h", "2", "h", "1")
    assert tree.size == 2


@pytest.mark.parametrize("host, pid", [("h", 1), ("127.0.0.1", "1"), ("h", "3")],
                         ids=["pid as number", "other host form", "never registered"])
def test_clients_are_named_exactly_as_they_registered(host, pid):
    tree = tree_of(("h", "1", None))
    with pytest.raises(UnknownClientError) as raised:
        tree.get_client_ctx(host, pid)
    assert raised.value.faultCode == 108


def test_every_stack_operation_refuses_before_any_registration():
    tree = ClientsTree()
    for operation in (lambda: tree.get_client_ctx("h", "1"), lambda: tree.pop_client_ctx("h", "1"),
                      lambda: tree.push_client_ctx("h", "1", "ctx")):
        pytest.raises(UnknownClientError, operation)
    assert tree.get_num_ctxs() == 0 and str(tree) == "Empty ClientsTree"


def test_current_context_comes_from_the_nearest_ancestor_with_one():
    tree = tree_of(("h", "1", None), ("h", "2", "1"), ("h", "3", "2"))
    assert tree.get_client_ctx("h", "3") is None
    tree.push_client_ctx("h", "1", "suite")
    assert tree.get_client_ctx("h", "3") == "suite"
    tree.push_client_ctx("h", "2", "script")
    assert tree.get_client_ctx("h", "3") == "script"


def test_pop_takes_only_the_own_stack_and_counts():
    tree = tree_of(("h", "1", None), ("h", "2", "1"))
    for ctx in ("A", "B"):
        tree.push_client_ctx("h", "1", ctx)
    assert tree.pop_client_ctx("h", "2") is None
    assert tree.num_contexts == 2
    assert tree.pop_client_ctx("h", "1") == "B" and tree.get_client_ctx("h", "1") == "A"
    assert tree.pop_client_ctx("h", "1") == "A" and tree.pop_client_ctx("h", "1") is None
    assert tree.num_contexts == 0


def test_context_count_sums_every_stack():
    tree = tree_of(("h", "1", None), ("h", "2", "1"))
    for ctx in "abc":
        tree.push_client_ctx("h", "1", ctx)
    for ctx in "de":
        tree.push_client_ctx("h", "2", ctx)
    assert tree.get_num_ctxs() == 5


def walk_tree():
    """R with children A (with child A1) and B; every node holds two contexts."""
    tree = tree_of(("h", "R", None), ("h", "A", "R"), ("h", "A1", "A"), ("h", "B", "R"))
    for pid in ("R", "A", "A1", "B"):
        for depth in (1, 2):
            tree.push_client_ctx("h", pid, f"{pid}{depth}")
    return tree


EXPECTED_WALK = ["A12", "A11", "A2", "A1", "B2", "B1", "R2", "R1"]


@pytest.mark.parametrize("consumer_pops", [True, False], ids=["consumer closes", "walk closes"])
def test_terminate_walk_hands_out_deepest_clients_first_each_top_first(consumer_pops):
    tree = walk_tree()
    handed = []
    for node, ctx in tree.terminate_client("h", "R"):
        if node.pid == "A" and not handed[-1].startswith("A"):
            assert tree.find_client("h", "A1").terminated
        handed.append(ctx)
        if consumer_pops:
            tree.pop_client_ctx(node.host, node.pid)
    assert handed == EXPECTED_WALK
    for pid in ("R", "A", "A1", "B"):
        node = tree.find_client("h", pid)
        assert node.terminated and node.ctx_stack == []


def test_terminate_walk_is_lazy_and_checks_the_client_first():
    tree = tree_of(("h", "1", None))
    walk = tree.terminate_client("h", "1")
    assert not tree.root.terminated
    assert list(walk) == [] and tree.root.terminated
    with pytest.raises(UnknownClientError):
        tree.terminate_client("h", "1")
    pytest.raises(UnknownClientError, tree.push_client_ctx, "h", "1", "ctx")


def test_abandoned_walk_leaves_the_walked_node_active():
    tree = walk_tree()
    walk = tree.terminate_client("h", "A")
    next(walk), next(walk), next(walk)
    assert tree.find_client("h", "A1").terminated
    node = tree.find_client("h", "A")
    assert not node.terminated and node.ctx_stack == ["A1", "A2"]


def test_terminated_node_refuses_a_context(capsys):
    node = ClientNode("h", "1")
    node.terminated = True
    node.add_ctx("ctx")
    assert node.ctx_stack == [] and capsys.readouterr().out == "This client is terminated. Can't add ctx\n"


@pytest.mark.parametrize("value", ["node", None, 3])
def test_links_take_only_client_nodes(value):
    node = ClientNode("h", "1")
    for link in (node.set_parent, node.add_child):
        pytest.raises(TypeError, link, value)
    assert node.parent is None and node.children == []


def test_printed_tree_indents_one_tab_per_level(capsys):
    tree = tree_of(("h", "1", None), ("h", "2", "1"), ("h", "3", "2"))
    tree.push_client_ctx("h", "1", "T")
    tree.push_client_ctx("h", "1", "B")
    assert str(tree) == "Client (h, 1, stack [T, B])\n\tClient (h, 2, stack [])\n\t\tClient (h, 3, stack [])\n"
    assert repr(tree.root) == "Client (h, 1, stack [T, B])"
    assert str(tree.root).count("\n") == 3


def test_verbose_tree_prints_after_each_change(capsys):
    tree = ClientsTree(True)
    tree.add_client("h", "1", None, None)
    tree.push_client_ctx("h", "1", "T")
    tree.pop_client_ctx("h", "1")
    tree.pop_client_ctx("h", "1")
    printed = capsys.readouterr().out
    assert printed.count("Client (h, 1, stack [") == 4 and "stack [T]" in printed


def test_long_client_chains_do_not_exhaust_the_stack():
    tree = ClientsTree()
    depth = 20000
    tree.add_client("h", 0, None, None)
    for pid in range(1, depth):
        tree.add_client("h", pid, "h", pid - 1)
    tree.push_client_ctx("h", 0, "suite")
    assert tree.get_client_ctx("h", depth - 1) == "suite"
    assert tree._find_client(tree.root, "h", depth - 1).pid == depth - 1
    assert str(tree).count("\n") == depth and tree.get_num_ctxs() == 1
    assert len(list(tree.terminate_client("h", 0))) == 1


def test_unhashable_client_ids_are_found_by_walking_the_tree():
    tree = tree_of(("h", "1", None))
    tree.add_client("h", ["odd"], "h", "1")
    tree.push_client_ctx("h", ["odd"], "ctx")
    assert tree.get_client_ctx("h", ["odd"]) == "ctx" and tree.size == 2
